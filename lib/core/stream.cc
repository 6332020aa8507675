/*
 * Moves bytes between callers and one open file at a position the stream keeps itself, and links
 * the open streams in a list. OpenStream takes a file from the current platform and puts its
 * stream at the head of that list; CloseStream unlinks and frees it. Getc fills the read-ahead
 * buffer, Gets draws on Getc, and block reads use up what is buffered before they go to the file.
 * position_ counts the bytes handed out, not those fetched, so the buffer can be dropped without
 * correcting it. Failures are recorded through Fail.
 */
#include "kovra/core/stream.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace kovra {
namespace {

// Plain pointer with constant initialisation: the list outlives every static
// object that might still close a stream while the program ends.
Stream* openStreams = nullptr;

constexpr size_t kReadAhead = 4096;

Status NotPermitted(const std::string& what, const std::string& path) {
  return Status::Invalid(what + " " + path + ": stream not open for it");
}

}  // namespace

bool ParseMode(const char* mode, OpenFlags* flags) {
  if (mode == nullptr) return false;
  OpenFlags f;
  switch (mode[0]) {
    case 'r':
      f.read = true;
      break;
    case 'w':
      f.write = f.create = f.truncate = true;
      break;
    case 'a':
      f.write = f.create = f.append = true;
      break;
    case 'c':
      f.write = f.create = true;
      break;
    default:
      return false;
  }
  // A '+' adds the missing direction and leaves create, truncate and append as the first letter
  // set them: "r+b" gives read and write, "c+b" read, write and create.
  for (const char* p = mode + 1; *p != '\0'; ++p) {
    if (*p == '+') {
      f.read = f.write = true;
    } else if (*p != 'b' && *p != 't') {
      return false;
    }
  }
  *flags = f;
  return true;
}

// locks_ is given the raw pointer held by file_, so file_ must stay declared before locks_; that
// order also destroys the grants before the file.
Stream::Stream(std::unique_ptr<PlatformFile> file, const OpenFlags& flags,
               std::string path)
    : file_(std::move(file)),
      flags_(flags),
      path_(std::move(path)),
      locks_(file_.get(), flags.write) {}

Stream::~Stream() = default;

// The error flag stays set through later successes until ClearError, which leaves status_ as it
// is.
void Stream::Fail(const Status& status) {
  status_ = status;
  error_ = true;
}

int Stream::SeekOtherwise(int64_t offset, int whence) {
  int64_t base = 0;
  if (whence == kSeekCur) {
    base = position_;
  } else if (whence == kSeekEnd) {
    Status s = file_->Size(&base);
    if (!s.ok()) {
      Fail(s);
      return -1;
    }
  } else if (whence != kSeekSet) {
    Fail(Status::Invalid("seek " + path_ + ": bad origin"));
    return -1;
  }
  // The upper bound is tested by subtraction because the sum itself could overflow. With base 100,
  // an offset of -101 gives -1 and is refused, leaving position and read-ahead untouched.
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
    Fail(Status::Invalid("seek " + path_ + ": bad position"));
    return -1;
  }
  DropReadAhead();
  position_ = base + offset;
  return 0;
}

int64_t Stream::Length() {
  DropReadAhead();
  int64_t size = 0;
  Status s = file_->Size(&size);
  if (!s.ok()) {
    Fail(s);
    return -1;
  }
  return size;
}

size_t Stream::ReadBytesOtherwise(char* out, size_t n) {
  if (!flags_.read) {
    Fail(NotPermitted("read", path_));
    return 0;
  }
  // After a Getc at position 10 that fetched 4096 bytes, 4095 are left and position_ is 11. A read
  // of 5000 copies those 4095, which brings position_ to 4106, and takes the other 905 from the
  // file there.
  size_t got = std::min(n, aheadEnd_ - aheadBegin_);
  if (got > 0) std::memcpy(out, ahead_.data() + aheadBegin_, got);
  aheadBegin_ += got;
  position_ += int64_t(got);
  if (got < n) {
    size_t done = 0;
    Status s = file_->ReadAt(position_, out + got, n - got, &done);
    position_ += int64_t(done);
    got += done;
    if (!s.ok()) Fail(s);
  }
  return got;
}

size_t Stream::WriteBytesOtherwise(const char* in, size_t n) {
  if (!flags_.write) {
    Fail(NotPermitted("write", path_));
    return 0;
  }
  // The buffer may hold old contents of the range about to be written.
  DropReadAhead();
  size_t done = 0;
  Status s = file_->WriteAt(position_, in, n, &done);
  if (flags_.append) {
    // The system put the bytes at the end, wherever that was at the time.
    int64_t size = 0;
    if (file_->Size(&size).ok()) position_ = size;
  } else {
    position_ += int64_t(done);
  }
  if (!s.ok()) Fail(s);
  return done;
}

size_t Stream::TooLarge(const char* what) {
  Fail(Status::Invalid(std::string(what) + " " + path_ + ": too large"));
  return 0;
}

int Stream::Getc() {
  if (aheadBegin_ == aheadEnd_) {
    if (!flags_.read) {
      Fail(NotPermitted("read", path_));
      return -1;
    }
    ahead_.resize(kReadAhead);
    size_t done = 0;
    Status s = file_->ReadAt(position_, ahead_.data(), kReadAhead, &done);
    aheadBegin_ = 0;
    aheadEnd_ = done;
    // A failure that still delivered bytes is not recorded here; those bytes are served first.
    if (done == 0) {
      if (!s.ok()) Fail(s);
      return -1;
    }
  }
  ++position_;
  // The cast keeps byte 0xFF as 255, distinct from the -1 that means no byte.
  return static_cast<unsigned char>(ahead_[aheadBegin_++]);
}

int Stream::Putc(int c) {
  const char byte = static_cast<char>(c);
  if (WriteBytes(&byte, 1) != 1) return -1;
  return static_cast<unsigned char>(byte);
}

char* Stream::Gets(char* buffer, int n) {
  if (n < 1) return nullptr;
  int stored = 0;
  while (stored < n - 1) {
    const int c = Getc();
    // An error gives up the partial line, while the end of the file still returns a last line that
    // has no newline.
    if (c < 0) {
      if (error_ || stored == 0) return nullptr;
      break;
    }
    buffer[stored++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[stored] = '\0';
  return buffer;
}

int Stream::Puts(const char* s) {
  const size_t n = std::strlen(s);
  return WriteBytes(s, n) == n ? 0 : -1;
}

int Stream::Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = VPrintf(format, args);
  va_end(args);
  return result;
}

int Stream::VPrintf(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  // This first pass only measures, and it uses up args, so the second pass needs the copy.
  const int needed = std::vsnprintf(nullptr, 0, format, args);
  if (needed < 0) {
    va_end(again);
    Fail(Status::Invalid("print to " + path_ + ": bad format"));
    return -1;
  }
  // The extra byte is for the NUL, which is not sent to the file: "%d" with 42 needs 2, allocates
  // 3 and writes 2.
  std::string text(size_t(needed) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  return WriteBytes(text.data(), size_t(needed)) == size_t(needed) ? needed : -1;
}

Stream* OpenStream(const std::string& path, const OpenFlags& flags, ShareMode share,
                   Status* why) {
  std::unique_ptr<PlatformFile> file;
  Status s = CurrentPlatform().Open(path, flags, share, &file);
  if (!s.ok()) {
    if (why) *why = s;
    return nullptr;
  }
  Stream* stream = new Stream(std::move(file), flags, path);
  stream->next_ = openStreams;
  if (openStreams) openStreams->prev_ = stream;
  openStreams = stream;
  return stream;
}

int CloseStream(Stream* stream) {
  if (stream == nullptr) return -1;
  // A stream without a predecessor is the head of the list.
  if (stream->prev_) {
    stream->prev_->next_ = stream->next_;
  } else {
    openStreams = stream->next_;
  }
  if (stream->next_) stream->next_->prev_ = stream->prev_;
  delete stream;
  return 0;
}

Stream* FirstOpenStream() { return openStreams; }

// The stream may be freed on return, so callers must not touch it afterwards.
void Stream::CloseThroughOwner() {
  if (closer_ != nullptr) {
    closer_(closerOwner_);
  } else {
    CloseStream(this);
  }
}

}  // namespace kovra

#include "kovra/text/text_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kovra/core/platform.h"
#include "kovra/core/share.h"
#include "kit/forwarding_platform.h"
#include "kit/lock_holder.h"
#include "support.h"

namespace kovra {
namespace {

using test::LockHolder;

constexpr char kCR = '\r';
constexpr char kLF = '\n';
constexpr char kCtrlZ = '\x1a';
constexpr size_t kReaderChunk = kReaderChunkSize;

// A read of a file: its offset and size.
struct Read {
  int64_t offset;
  size_t size;
  bool operator==(const Read&) const = default;
};

// A refill that another node's lock refused, in the texts the models give.
constexpr char kRefused = '#';

// The delivery rules written out directly: what ReaderGetChar must give, in
// order, for a file of these bytes (each character as one byte). When
// refusals[k] refills of chunk k are refused, that many kRefused (each a -1
// from the reader) come before the character that first needs a byte of
// chunk k.
std::string Model(const std::string& bytes, const std::vector<int>& refusals = {}) {
  std::string out;
  out.reserve(bytes.size());
  size_t chunksRead = 0;
  // Bytes are looked at in order, so byte i is at most one chunk ahead.
  const auto look = [&](size_t i) {
    if (i / kReaderChunk < chunksRead) return;
    if (chunksRead < refusals.size()) out.append(size_t(refusals[chunksRead]), kRefused);
    ++chunksRead;
  };
  size_t at = 0;
  const size_t end = bytes.size();
  while (at < end && (look(at), bytes[at] != kCtrlZ)) {
    if (bytes[at] != kCR) {
      out.push_back(bytes[at++]);
      continue;
    }
    size_t run = at;
    while (run < end && (look(run), bytes[run] == kCR)) ++run;
    if (run < end && bytes[run] == kLF) {
      out.push_back(kLF);
      at = run + 1;
    } else {
      out.append(run - at, kCR);
      at = run;
    }
  }
  return out;
}

// Lines are compared as one string, each line followed by '|', a byte that
// the files here never hold.
std::string Joined(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) joined += line + '|';
  return joined;
}

// The lines ReaderGetLine must give for those characters with a buffer of
// size bytes, joined. A refused refill ends the line being read, or gives a
// null (kept as kRefused) when no character of the line has been stored.
std::string ModelLines(const std::string& chars, int size) {
  std::string joined(2 * chars.size(), '\0');
  char* to = joined.data();
  size_t inLine = 0;
  for (const char c : chars) {
    if (c == kRefused) {
      *to++ = inLine > 0 ? '|' : kRefused;
      inLine = 0;
      continue;
    }
    *to++ = c;
    if (c == kLF || ++inLine == size_t(size - 1)) {
      *to++ = '|';
      inLine = 0;
    }
  }
  if (inLine > 0) *to++ = '|';
  joined.resize(size_t(to - joined.data()));
  return joined;
}

// For long texts: empty when got equals expected, else where they part.
std::string Mismatch(const std::string& got, const std::string& expected) {
  if (got == expected) return "";
  size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  return "at " + std::to_string(at) + " of " + std::to_string(expected.size()) +
         ": got " + testing::PrintToString(got.substr(at, 8)) + ", expected " +
         testing::PrintToString(expected.substr(at, 8));
}

// A file whose lock attempts are refused, as when another node holds the
// range: the first (*refusals)[k] attempts at chunk k each come back busy.
class RefusingFile final : public PlatformFile {
 public:
  RefusingFile(std::unique_ptr<PlatformFile> inner, std::vector<int>* refusals)
      : inner_(std::move(inner)), refusals_(refusals) {}
  Status ReadAt(int64_t offset, void* buffer, size_t n, size_t* done) override {
    return inner_->ReadAt(offset, buffer, n, done);
  }
  Status WriteAt(int64_t offset, const void* buffer, size_t n, size_t* done) override {
    return inner_->WriteAt(offset, buffer, n, done);
  }
  Status Size(int64_t* size) override { return inner_->Size(size); }
  Status Truncate(int64_t size) override { return inner_->Truncate(size); }
  LockOutcome TryLock(int64_t offset, int64_t length, LockMode mode) override {
    const size_t chunk = size_t(offset) / kReaderChunk;
    if (chunk < refusals_->size() && (*refusals_)[chunk] > 0) {
      --(*refusals_)[chunk];
      return LockOutcome::kBusy;
    }
    return inner_->TryLock(offset, length, mode);
  }
  void Unlock(int64_t offset, int64_t length) override { inner_->Unlock(offset, length); }
  Status FindBlocker(int64_t offset, int64_t length, LockMode mode,
                     LockInfo* blocker) override {
    return inner_->FindBlocker(offset, length, mode, blocker);
  }
  Status GetModTime(FileTime* time) override { return inner_->GetModTime(time); }
  Status SetModTime(const FileTime& time) override { return inner_->SetModTime(time); }
  Status Identify(FileId* id) override { return inner_->Identify(id); }
  const std::string& HostPath() const override { return inner_->HostPath(); }

 private:
  std::unique_ptr<PlatformFile> inner_;
  std::vector<int>* refusals_;
};

class TextReaderTest : public test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    platform_.onRead = [this](const std::string&, int64_t offset, size_t n) {
      reads_.push_back({offset, n});
    };
  }
  void TearDown() override {
    CloseAllTextReaders();
    LibraryTest::TearDown();
  }

  std::string Write(const std::string& bytes, const std::string& name = "text.txt") {
    const std::string path = dir_ / name;
    test::WriteFileBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return path;
  }

  // Every character up to the first -1, which must then repeat.
  static std::string ReadChars(TextReader* reader) {
    std::string out(size_t(std::max<int64_t>(reader->fileSize, 0)), '\0');
    size_t n = 0;
    for (int c; (c = ReaderGetChar(reader)) >= 0;) {
      if (n == out.size()) out.resize(2 * n + 1);
      out.data()[n++] = char(c);
    }
    out.resize(n);
    for (int again = 0; again < 3; ++again) EXPECT_EQ(ReaderGetChar(reader), -1);
    return out;
  }
  std::string ReadChars(const std::string& path) {
    TextReader* reader = OpenTextReader(path.c_str());
    EXPECT_NE(reader, nullptr);
    std::string out = ReadChars(reader);
    CloseTextReader(reader);
    return out;
  }

  // One ReaderGetLine call into a buffer with guard bytes behind size; the
  // line's length is told by the guard pattern, since lines may hold NULs.
  static bool GetLine(TextReader* reader, int size, std::string* line) {
    const size_t room = size_t(std::max(size, 0));
    std::vector<char> buffer(room + 8, 'x');
    char* got = ReaderGetLine(buffer.data(), int16_t(size), reader);
    const auto untouchedFrom = [&](size_t from) {
      return std::all_of(buffer.begin() + long(from), buffer.end(),
                         [](char c) { return c == 'x'; });
    };
    if (!untouchedFrom(room)) ADD_FAILURE() << "written past a buffer of " << size;
    if (got == nullptr) {
      if (!untouchedFrom(0)) ADD_FAILURE() << "buffer touched at the end";
      return false;
    }
    size_t length = 0;
    while (buffer[length] != 'x') ++length;
    if (got != buffer.data() || length == 0 || buffer[length - 1] != '\0') {
      ADD_FAILURE() << "not a line in the buffer";
      return false;
    }
    line->assign(buffer.data(), length - 1);
    return true;
  }
  // Every line up to the first null, which must then repeat, joined; read
  // into one buffer with guard bytes behind size, as GetLine does.
  std::string ReadLines(const std::string& path, int size) {
    TextReader* reader = OpenTextReader(path.c_str());
    EXPECT_NE(reader, nullptr);
    const size_t room = size_t(size);
    std::vector<char> buffer(room + 8, 'x');
    const auto guardIntact = [&](size_t from) {
      return std::all_of(buffer.begin() + long(from), buffer.end(),
                         [](char c) { return c == 'x'; });
    };
    std::string lines;
    char* const line = buffer.data();
    while (ReaderGetLine(line, int16_t(size), reader) != nullptr) {
      if (!guardIntact(room)) ADD_FAILURE() << "written past a buffer of " << size;
      size_t length = 0;
      while (length < room && line[length] != 'x') ++length;
      if (length == 0 || line[length - 1] != '\0') {
        ADD_FAILURE() << "not a line in the buffer";
        break;
      }
      lines.append(line, length - 1);
      lines.push_back('|');
      std::memset(line, 'x', length);
    }
    if (!guardIntact(0)) ADD_FAILURE() << "buffer touched at the end";
    EXPECT_EQ(ReaderGetLine(buffer.data(), int16_t(size), reader), nullptr);
    CloseTextReader(reader);
    return lines;
  }

  // Waits that ran out during one call: refills that failed.
  template <class Call>
  static uint64_t Refused(Call call) {
    const uint64_t before = GetLockStatistics().timeouts;
    call();
    return GetLockStatistics().timeouts - before;
  }
  // Every character to the end, with kRefused for each call that a refused
  // refill ended; such a call must give -1 after one failed refill.
  static std::string ReadCharsNotingRefusals(TextReader* reader) {
    std::string out;
    for (int c = 0;;) {
      const uint64_t refused = Refused([&] { c = ReaderGetChar(reader); });
      if (refused == 0 && c < 0) return out;
      if (refused > 1 || (refused == 1 && c >= 0)) {
        ADD_FAILURE() << refused << " refills failed for " << c << " at " << out.size();
        return out;
      }
      out.push_back(refused ? kRefused : char(c));
    }
  }
  // Every line to the end, joined, with kRefused for each null that a
  // refused refill gave.
  static std::string ReadLinesNotingRefusals(TextReader* reader, int size) {
    std::string joined;
    std::string line;
    for (bool got = true;;) {
      const uint64_t refused = Refused([&] { got = GetLine(reader, size, &line); });
      if (refused == 0 && !got) return joined;
      if (refused > 1) {
        ADD_FAILURE() << refused << " refills failed in one line at " << joined.size();
        return joined;
      }
      joined += got ? line + '|' : std::string(1, kRefused);
    }
  }

  // Files opened from now on refuse the first refusals_[k] lock attempts
  // at chunk k, and each refill makes one attempt.
  void RefuseRefills() {
    SetRetryPolicy(RetryPolicy{1, 0});
    platform_.openInstead = [this](const std::string& path) {
      std::unique_ptr<PlatformFile> file;
      const Status opened = PosixPlatform().Open(path, OpenFlags{.read = true},
                                                 ShareMode::kDenyNone, &file);
      return opened.ok() ? std::make_unique<RefusingFile>(std::move(file), &refusals_)
                         : nullptr;
    };
  }

  std::vector<int> refusals_;
  std::vector<Read> reads_;  // every file read, in order
  test::ForwardingPlatform platform_;
};

TEST_F(TextReaderTest, DeliveryRules) {
  const std::string a(kReaderChunk - 1, 'A');
  struct Case {
    std::string file;
    std::string chars;  // what ReaderGetChar gives before -1
  } cases[] = {
      {"", ""},
      {"AB\r\nD", "AB\nD"},
      {"A\rB", "A\rB"},
      {"A\r", "A\r"},
      {"A\r\r\nB", "A\nB"},
      {"\r\r\r", "\r\r\r"},
      {"\r\r\rA\r\n", "\r\r\rA\n"},
      {"\n\r\n\n", "\n\n\n"},
      {"A\x1a"
       "B",
       "A"},
      {"\r\x1a", "\r"},
      {"\r\r\x1a\n", "\r\r"},
      {"\x1a", ""},
      {std::string("\0\xff\0", 3), std::string("\0\xff\0", 3)},
      // CR at the end of the first chunk, LF at the start of the second.
      {a + "\r\n", a + "\n"},
      {a.substr(1) + "\r\rA", a.substr(1) + "\r\rA"},
      {std::string(2 * kReaderChunk - 1, 'A') + "\r\n",
       std::string(2 * kReaderChunk - 1, 'A') + "\n"},
      // A CR that ends the last chunk, where the buffer still holds an LF of
      // the first chunk just after it: no pair.
      {"ABCDE\n" + std::string(kReaderChunk - 6, 'A') + "ABCD\r",
       "ABCDE\n" + std::string(kReaderChunk - 6, 'A') + "ABCD\r"},
      // Pairs inside a stretch, and one cut by the end of the first chunk.
      {"A\r\nB\r\n\r\nC\r\rD\r\n", "A\nB\n\nC\r\rD\n"},
      {a.substr(3) + "B\r\n\r\nC", a.substr(3) + "B\n\nC"},
      // A Ctrl-Z as the first byte of the second chunk.
      {a + "A\x1a"
           "B",
       a + "A"},
      // Runs of CRs longer than two chunks.
      {std::string(70000, kCR) + "\nB", "\nB"},
      {std::string(70000, kCR) + "B", std::string(70000, kCR) + "B"},
      {std::string(70000, kCR), std::string(70000, kCR)},
      {std::string(70000, kCR) + "\x1a\n", std::string(70000, kCR)},
  };
  for (const Case& c : cases) {
    const std::string path = Write(c.file);
    const std::string got = ReadChars(path);
    EXPECT_EQ(got.size(), c.chars.size()) << "file of " << c.file.size() << " bytes";
    EXPECT_TRUE(got == c.chars) << "file of " << c.file.size() << " bytes starting "
                                << testing::PrintToString(c.file.substr(0, 16));
  }
}

TEST_F(TextReaderTest, Lines) {
  struct Case {
    std::string file;
    int size;
    std::vector<std::string> lines;
  } cases[] = {
      {"", 80, {}},
      {"AB\r\nD", 80, {"AB\n", "D"}},
      {"ABCDEFG\n", 5, {"ABCD", "EFG\n"}},
      {"ABCD\n", 5, {"ABCD", "\n"}},
      {"A\r\rB\r\n\r\n", 80, {"A\r\rB\n", "\n"}},
      {std::string("A\0B\n\0", 5), 80, {std::string("A\0B\n", 4), std::string("\0", 1)}},
      {"AB\x1a"
       "CD\n",
       80,
       {"AB"}},
      {"\x1a"
       "AB\n",
       80,
       {}},
      {"ABC", 2, {"A", "B", "C"}},
      // A CR that ends a short last chunk, where the buffer still holds an
      // LF of the chunk before: the LF is not part of the file any more.
      {"012\n" + std::string(kReaderChunk - 4, 'A') + "AB\r",
       32767,
       {"012\n", std::string(kReaderChunk - 4, 'A') + "AB\r"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadLines(Write(c.file), c.size), Joined(c.lines))
        << testing::PrintToString(c.file) << " size " << c.size;
  }
}

TEST_F(TextReaderTest, LineSizeOneReadsNothingAndBelowOneIsRefused) {
  TextReader* reader = OpenTextReader(Write("AB\n").c_str());
  ASSERT_NE(reader, nullptr);
  std::string line = "unset";
  EXPECT_TRUE(GetLine(reader, 1, &line));
  EXPECT_EQ(line, "");
  EXPECT_FALSE(GetLine(reader, 0, &line));
  EXPECT_FALSE(GetLine(reader, -5, &line));
  EXPECT_EQ(ReaderGetLine(nullptr, 80, reader), nullptr);
  EXPECT_TRUE(GetLine(reader, 80, &line));
  EXPECT_EQ(line, "AB\n");
}

// Random files over the bytes that matter, with the chunk boundary placed at
// every position of an interesting stretch, against the model; read by
// characters and by lines of several sizes.
TEST_F(TextReaderTest, MatchesModelWhereverChunksEnd) {
  const char alphabet[] = {kCR, kLF, kCtrlZ, 'A', '\0', '\xff'};
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> pick(0, 5);
  // Ctrl-Z is rare in the background so that most texts reach the boundary.
  std::uniform_int_distribution<int> pickBackground(0, 24);
  auto background = [&] {
    const int k = pickBackground(random);
    return k < 8    ? kCR
           : k < 14 ? 'A'
           : k < 18 ? kLF
           : k < 21 ? '\0'
           : k < 24 ? '\xff'
                    : kCtrlZ;
  };
  std::string file;
  for (int trial = 0; trial < 48; ++trial) {
    std::string stretch(1 + trial % 12, 'A');
    for (char& c : stretch) c = alphabet[pick(random)];
    const size_t boundary = trial % 3 == 2 ? 2 * kReaderChunk : kReaderChunk;
    for (size_t at = 0; at <= stretch.size(); ++at) {
      // The boundary falls just before stretch[at].
      file.assign(boundary - at, 'A');
      for (size_t i = file.size() - 8; i < file.size(); ++i) file[i] = background();
      file += stretch;
      for (int tail = int(trial % 4); tail > 0; --tail) file.push_back(background());
      const std::string path = Write(file);
      const std::string expected = Model(file);
      ASSERT_EQ(ReadChars(path), expected)
          << "stretch " << testing::PrintToString(stretch) << " boundary before " << at;
      if (int(at % 4) == trial % 4) {
        for (int size : {3, 32767}) {
          ASSERT_EQ(ReadLines(path, size), ModelLines(expected, size))
              << "stretch " << testing::PrintToString(stretch) << " size " << size;
        }
      }
    }
  }
  // Long random texts over many chunks, read by lines that span chunks.
  for (int trial = 0; trial < 4; ++trial) {
    file.resize(3 * kReaderChunk + 17 * trial);
    for (char& c : file) c = background();
    for (char& c : file)
      if (c == kCtrlZ) c = 'A';
    if (trial % 2) file[file.size() - 5] = kCtrlZ;
    const std::string expected = Model(file);
    const std::string path = Write(file);
    ASSERT_EQ(ReadChars(path), expected);
    ASSERT_EQ(ReadLines(path, 32767), ModelLines(expected, 32767));
  }
}

// Texts of many short CR LF lines, which the character reader takes a few
// hundred pairs at a time from a look at the next 4096 bytes: empty lines,
// lines of one to three characters, a pair astride the end of the look, and
// a lone CR among them, by characters and by lines.
TEST_F(TextReaderTest, ShortCrLfLinesMatchTheModel) {
  auto lines = [](const std::string& line, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += line;
    return text;
  };
  const std::string cases[] = {
      lines("\r\n", 9000),
      lines("a\r\n", 5000),
      lines("ab\r\n", 3000) + "\r" + lines("abc\r\n", 3000),
      std::string(4095, 'A') + lines("\r\n", 600),
      std::string(4094, 'A') + lines("\r\n", 600) + "\rZ",
      lines("abc\r\n", 2000) + std::string(1, kCtrlZ) + "after",
  };
  for (const std::string& file : cases) {
    SCOPED_TRACE(testing::PrintToString(file.substr(0, 12)) + ", " +
                 std::to_string(file.size()) + " bytes");
    const std::string path = Write(file);
    const std::string expected = Model(file);
    ASSERT_EQ(ReadChars(path), expected);
    ASSERT_EQ(ReadLines(path, 3), ModelLines(expected, 3));
  }
}

// Random texts over the bytes that matter, thickest at the chunk boundaries,
// with refills refused at random chunks (another node's lock outlasting the
// retries), against the model; read by characters and by lines.
TEST_F(TextReaderTest, MatchesModelWhenRefillsAreRefused) {
  RefuseRefills();
  std::mt19937 random(20260107);
  const auto pick = [&] {
    const int k = int(random() % 40);
    return k < 16   ? kCR
           : k < 24 ? kLF
           : k < 30 ? 'A'
           : k < 34 ? '\0'
           : k < 39 ? '\xff'
                    : kCtrlZ;
  };
  std::string file;
  for (int trial = 0; trial < 240; ++trial) {
    const size_t chunks = 1 + trial % 3;
    file.assign(chunks * kReaderChunk + random() % 24, 'A');
    if (trial % 8 == 3) std::fill(file.begin() + kReaderChunk - 1, file.end(), kCR);
    for (size_t k = 1; k <= chunks; ++k) {
      const size_t from = k * kReaderChunk - random() % 12;
      for (size_t i = from; i < std::min(file.size(), from + random() % 16); ++i)
        file[i] = pick();
    }
    std::vector<int> plan(chunks + 1);
    for (int& n : plan) n = int(random() % 5) / 2;
    const std::string path = Write(file);
    const std::string expected = Model(file, plan);
    SCOPED_TRACE("trial " + std::to_string(trial));

    refusals_ = plan;
    TextReader* reader = OpenTextReader(path.c_str());
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(Mismatch(ReadCharsNotingRefusals(reader), expected), "");
    CloseTextReader(reader);
    for (const int size : {2 + trial % 5, 32767}) {
      refusals_ = plan;
      reader = OpenTextReader(path.c_str());
      ASSERT_NE(reader, nullptr);
      ASSERT_EQ(
          Mismatch(ReadLinesNotingRefusals(reader, size), ModelLines(expected, size)), "")
          << "size " << size;
      CloseTextReader(reader);
    }
  }
}

// ReaderGetChar and ReaderGetLine share the reader's state: calls of both,
// in random order and with random line sizes, over random texts with
// refills refused at random chunks, take their characters one after
// another from the model's sequence. After each -1 the reader's counts tell
// whether the text ended or a refill failed.
TEST_F(TextReaderTest, CharsAndLinesMixedMatchTheModel) {
  RefuseRefills();
  std::mt19937 random(20260108);
  std::string file;
  for (int trial = 0; trial < 40; ++trial) {
    file.resize(2 * kReaderChunk + random() % 200);
    for (char& c : file) {
      const int k = int(random() % 64);
      c = k < 8 ? kCR : k < 12 ? kLF : k < 13 ? '\0' : k < 14 ? '\xff' : 'A';
    }
    if (trial % 5 == 4) {
      // Short CR LF lines, taken by characters a few hundred pairs at a time.
      file.clear();
      while (file.size() < 2 * kReaderChunk) {
        file.append(random() % 4, 'A');
        file += random() % 16 == 0 ? "\r" : "\r\n";
      }
    }
    if (trial % 4 == 1) file[kReaderChunk + random() % kReaderChunk] = kCtrlZ;
    std::vector<int> plan(4);
    for (int& n : plan) n = int(random() % 3) / 2;
    const std::string expected = Model(file, plan);
    const std::string path = Write(file);
    SCOPED_TRACE("trial " + std::to_string(trial));
    refusals_ = plan;
    TextReader* reader = OpenTextReader(path.c_str());
    ASSERT_NE(reader, nullptr);

    const auto gaveMinusOne = [&](size_t at) {
      const bool ended = at == expected.size();
      ASSERT_EQ(reader->bytesLeft, 0) << "at " << at;
      ASSERT_EQ(reader->bytesRead == reader->fileSize, ended) << "at " << at;
    };
    size_t at = 0;  // the next of expected to be delivered
    for (bool ended = false; !ended;) {
      if (random() % 2 == 0) {
        const int c = ReaderGetChar(reader);
        if (at < expected.size() && expected[at] != kRefused) {
          ASSERT_EQ(c, static_cast<unsigned char>(expected[at])) << "at " << at;
          ++at;
          continue;
        }
        ASSERT_EQ(c, -1) << "at " << at;
        gaveMinusOne(at);
        ended = at == expected.size();
        at += ended ? 0 : 1;
        continue;
      }
      const int size = random() % 8 == 0 ? 32767 : 1 + int(random() % 9);
      std::string want;
      size_t next = at;
      while (int(want.size()) < size - 1 && next < expected.size() &&
             expected[next] != kRefused) {
        want.push_back(expected[next++]);
        if (want.back() == kLF) break;
      }
      // A refused refill met on the way is taken by this call.
      const bool full =
          int(want.size()) == size - 1 || (!want.empty() && want.back() == kLF);
      const bool refused = !full && next < expected.size();
      std::string line;
      const bool got = GetLine(reader, size, &line);
      if (want.empty() && !full) {
        ASSERT_FALSE(got) << "at " << at << " size " << size;
        gaveMinusOne(at);
        ended = !refused;
      } else {
        ASSERT_TRUE(got) << "at " << at << " size " << size;
        ASSERT_EQ(Mismatch(line, want), "") << "at " << at << " size " << size;
      }
      at = next + (refused ? 1 : 0);
    }
    CloseTextReader(reader);
  }
}

// Run once more with classic locks, as every CrossProcess suite is.
using TextReaderCrossProcess = TextReaderTest;

TEST_F(TextReaderCrossProcess, RefillsAreWholeChunksThenTheRest) {
  struct Case {
    size_t length;
    std::vector<Read> reads;
  } cases[] = {
      {0, {}},
      {1, {{0, 1}}},
      {kReaderChunk, {{0, kReaderChunk}}},
      {kReaderChunk + 1, {{0, kReaderChunk}, {int64_t(kReaderChunk), 1}}},
      {2 * kReaderChunk, {{0, kReaderChunk}, {int64_t(kReaderChunk), kReaderChunk}}},
  };
  for (const Case& c : cases) {
    const std::string path = Write(std::string(c.length, 'A'));
    reads_.clear();
    EXPECT_EQ(ReadChars(path).size(), c.length);
    EXPECT_EQ(reads_, c.reads) << c.length << " bytes";
  }
}

TEST_F(TextReaderCrossProcess, RefillRefusedByALockIsTriedAgainLater) {
  std::string file(kReaderChunk, 'A');
  file += "BC";
  const std::string path = Write(file);
  TextReader* reader = OpenTextReader(path.c_str());
  ASSERT_NE(reader, nullptr);
  {
    LockHolder other(path, kReaderChunk, 1);
    for (size_t i = 0; i < kReaderChunk; ++i) ASSERT_EQ(ReaderGetChar(reader), 'A');
    EXPECT_EQ(ReaderGetChar(reader), -1);
    EXPECT_EQ(GetLockStatistics().timeouts, 1u);
  }
  EXPECT_EQ(ReaderGetChar(reader), 'B');
  EXPECT_EQ(ReaderGetChar(reader), 'C');
  EXPECT_EQ(ReaderGetChar(reader), -1);
}

// Another node holds the chunk that the CR look-ahead needs. The failed refill
// gives -1 (a line ends there) and the look-ahead goes on at the next call, so
// a CR run comes out as it would have without the wait.
TEST_F(TextReaderCrossProcess, RefillRefusedInsideACRRunDeliversTheRunIntact) {
  const std::string a(kReaderChunk - 1, 'A');
  struct Case {
    std::string file;
    int64_t held;        // the byte another process keeps locked
    std::string before;  // the characters before the -1
    std::string after;   // and after it, once the lock is gone
  } cases[] = {
      {a + "\r\nB", kReaderChunk, a, "\nB"},
      {a.substr(2) + "\r\r\r\r\nB", kReaderChunk, a.substr(2), "\nB"},
      {a.substr(1) + "\r\r\rX", kReaderChunk, a.substr(1), "\r\r\rX"},
      {a + "\r\r", kReaderChunk, a, "\r\r"},
      {a + "\r\x1a\n", kReaderChunk, a, "\r"},
      // A run through the whole second chunk, refused at the third.
      {a + std::string(kReaderChunk + 1, kCR) + "\nB", 2 * kReaderChunk, a, "\nB"},
      {a + std::string(kReaderChunk + 1, kCR) + "B", 2 * kReaderChunk, a,
       std::string(kReaderChunk + 1, kCR) + "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.file.substr(c.held - 3, 6)));
    const std::string path = Write(c.file);
    TextReader* reader = OpenTextReader(path.c_str());
    ASSERT_NE(reader, nullptr);
    std::string chars;
    {
      LockHolder other(path, c.held, 1);
      for (int ch; (ch = ReaderGetChar(reader)) >= 0;) chars.push_back(char(ch));
      EXPECT_EQ(Mismatch(chars, c.before), "");
    }
    chars.clear();
    for (int ch; (ch = ReaderGetChar(reader)) >= 0;) chars.push_back(char(ch));
    EXPECT_EQ(Mismatch(chars, c.after), "");
    EXPECT_EQ(ReaderGetChar(reader), -1);
    CloseTextReader(reader);

    // By lines: the refused refill ends the line before the CRs.
    reader = OpenTextReader(path.c_str());
    ASSERT_NE(reader, nullptr);
    std::vector<std::string> lines;
    std::string line;
    {
      LockHolder other(path, c.held, 1);
      while (GetLine(reader, 32767, &line)) lines.push_back(line);
      EXPECT_EQ(Mismatch(Joined(lines), ModelLines(c.before, 32767)), "");
    }
    lines.clear();
    while (GetLine(reader, 32767, &line)) lines.push_back(line);
    EXPECT_EQ(Mismatch(Joined(lines), ModelLines(c.after, 32767)), "");
    CloseTextReader(reader);
  }
  // One wait by characters, two by lines: the line that ends there, the null.
  EXPECT_EQ(GetLockStatistics().timeouts, 3 * std::size(cases));
}

TEST_F(TextReaderTest, FileThatShrankAndGrewAgainIsReadFromTheRightPlace) {
  std::string file(kReaderChunk, 'A');
  for (int i = 0; i < 100; ++i) file.push_back(char('0' + i % 10));
  const std::string path = Write(file);
  TextReader* reader = OpenTextReader(path.c_str());
  ASSERT_NE(reader, nullptr);
  for (size_t i = 0; i < kReaderChunk; ++i) ASSERT_EQ(ReaderGetChar(reader), 'A');
  ASSERT_EQ(::truncate(path.c_str(), off_t(kReaderChunk + 50)), 0);
  EXPECT_EQ(ReaderGetChar(reader), -1);  // the second chunk comes up short
  Write(file);
  std::string rest;
  for (int c; (c = ReaderGetChar(reader)) >= 0;) rest.push_back(char(c));
  EXPECT_EQ(rest, file.substr(kReaderChunk));
}

TEST_F(TextReaderTest, FileOfTwoGigabytesOrMoreIsRead) {
  const std::string path = dir_ / "big.txt";
  const int64_t length = (int64_t(1) << 31) + 10;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "xy", 2, 0), 2);
  ASSERT_EQ(::ftruncate(fd, off_t(length)), 0);
  ::close(fd);
  TextReader* reader = OpenTextReader(path.c_str());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->fileSize, length);
  EXPECT_EQ(ReaderGetChar(reader), 'x');
  EXPECT_EQ(ReaderGetChar(reader), 'y');
  EXPECT_EQ(ReaderGetChar(reader), 0);
  EXPECT_EQ(reads_.back(), (Read{0, kReaderChunk}));
}

TEST_F(TextReaderTest, TwentySlots) {
  const std::string path = Write("AB");
  std::vector<TextReader*> readers;
  for (int i = 0; i < kReaderSlots; ++i) {
    readers.push_back(OpenTextReader(path.c_str()));
    ASSERT_NE(readers.back(), nullptr);
    EXPECT_EQ(ReaderTable[i].reader, readers.back());
  }
  const int opens = platform_.opens;
  EXPECT_EQ(OpenTextReader(path.c_str()), nullptr);
  EXPECT_EQ(platform_.opens, opens) << "the file was opened for a 21st reader";

  EXPECT_EQ(ReaderGetChar(readers[6]), 'A');
  CloseTextReader(readers[6]);
  EXPECT_EQ(ReaderTable[6].inUse, 0);
  CloseTextReader(readers[6]);  // already closed: left alone
  TextReader* again = OpenTextReader(path.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ReaderTable[6].reader, again);
  EXPECT_EQ(ReaderGetChar(again), 'A');

  EXPECT_EQ(OpenTextReader((dir_ / "missing.txt").c_str()), nullptr);
  CloseAllTextReaders();
  for (const ReaderSlot& slot : ReaderTable) EXPECT_EQ(slot.inUse, 0);
  EXPECT_EQ(FirstOpenStream(), nullptr);
  EXPECT_NE(OpenTextReader(path.c_str()), nullptr);
  EXPECT_EQ(ReaderTable[0].inUse, 1);
}

TEST_F(TextReaderTest, NoReaderForAMissingFileAndNoSlotTaken) {
  EXPECT_EQ(OpenTextReader((dir_ / "missing.txt").c_str()), nullptr);
  EXPECT_EQ(OpenTextReader(nullptr), nullptr);
  for (const ReaderSlot& slot : ReaderTable) EXPECT_EQ(slot.inUse, 0);
  EXPECT_EQ(FirstOpenStream(), nullptr);
  EXPECT_EQ(ReaderGetChar(nullptr), -1);
}

}  // namespace
}  // namespace kovra

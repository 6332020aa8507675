#include "kovra/formats/msg_header.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "kovra/core/bytes.h"
#include "kovra/core/platform.h"
#include "kovra/core/share.h"
#include "kovra/core/stream.h"
#include "kovra/installation.h"
#include "kit/forwarding_platform.h"
#include "kit/system_dir_test.h"
#include "support.h"

namespace kovra {
namespace {

using test::FatalMessages;
using test::PathExists;
using test::ReadFileBytes;
using test::WriteFileBytes;

constexpr int64_t kHeaderRecord = MsgHeaderRecord::kSize;

// Keys and tags of a header file, as the test builds it; tag 0 where none is
// given.
struct Header {
  int32_t key;
  uint32_t tag = 0;
};

// A record of recognisable bytes: every uninterpreted byte holds the record
// number's low byte, so the buffer can be matched against the file.
std::vector<uint8_t> HeaderRecord(int32_t n, const Header& h) {
  std::vector<uint8_t> r(kHeaderRecord, uint8_t(n));
  PutI32(r.data(), MsgHeaderRecord::headerKey, h.key);
  PutU32(r.data(), MsgHeaderRecord::headerTag, h.tag);
  return r;
}

// The record numbers that reads at these offsets fetched.
std::vector<int64_t> RecordNumbers(const std::vector<int64_t>& offsets) {
  std::vector<int64_t> numbers;
  for (int64_t offset : offsets) numbers.push_back(offset / kHeaderRecord + 1);
  return numbers;
}

// A file that exists only in memory: count records whose key and tag a
// function gives, so that files far too large to write can be searched.
class VirtualHeaderFile final : public test::StubFile {
 public:
  VirtualHeaderFile(int64_t count, std::function<Header(int64_t)> header)
      : count_(count), header_(std::move(header)) {}

  Status ReadAt(int64_t offset, void* buffer, size_t n, size_t* done) override {
    *done = 0;
    if (offset % kHeaderRecord != 0 || n != size_t(kHeaderRecord) ||
        offset / kHeaderRecord >= count_) {
      return Status::IoError("unexpected read");
    }
    const Header h = header_(offset / kHeaderRecord + 1);
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, n);
    PutI32(out, MsgHeaderRecord::headerKey, h.key);
    PutU32(out, MsgHeaderRecord::headerTag, h.tag);
    *done = n;
    return Status::Ok();
  }
  Status WriteAt(int64_t, const void*, size_t, size_t* done) override {
    *done = 0;
    return Status::IoError("the searches never write");
  }
  Status Size(int64_t* size) override {
    *size = count_ * kHeaderRecord;
    return Status::Ok();
  }

 private:
  int64_t count_;
  std::function<Header(int64_t)> header_;
};

// The POSIX platform recording the offset of each read; after OpenVirtual,
// every open gives a VirtualHeaderFile instead of any path.
class RecordingPlatform final : public test::ForwardingPlatform {
 public:
  RecordingPlatform() {
    onRead = [this](const std::string&, int64_t offset, size_t) {
      reads.push_back(offset);
    };
  }

  std::vector<int64_t> reads;

  void OpenVirtual(int64_t count, std::function<Header(int64_t)> header) {
    openInstead = [count, header](const std::string&) {
      return std::make_unique<VirtualHeaderFile>(count, header);
    };
  }
};

class MsgHeaderTest : public test::SystemDirTest {
 protected:
  std::string HeaderPath() const { return MworkPath("M0001.HDR"); }

  // Writes the conference 1 header file and opens it.
  void Open(const std::vector<Header>& headers) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < headers.size(); ++i) {
      const std::vector<uint8_t> r = HeaderRecord(int32_t(i + 1), headers[i]);
      bytes.insert(bytes.end(), r.begin(), r.end());
    }
    WriteFileBytes(HeaderPath(), bytes);
    msgHeaderFile.OpenConference(1);
    ASSERT_TRUE(msgHeaderFile.isOpen);
  }
};

std::vector<Header> Keys(std::initializer_list<int32_t> keys) {
  std::vector<Header> headers;
  for (int32_t k : keys) headers.push_back({k});
  return headers;
}

TEST_F(MsgHeaderTest, BinarySearchReadsTheProbesInOrder) {
  std::vector<Header> headers;
  for (int32_t n = 1; n <= 10; ++n) headers.push_back({n * 10, uint32_t(n % 3)});
  Open(headers);
  struct Case {
    const char* what;
    std::function<int32_t()> search;
    int32_t result;
    std::vector<int64_t> records;
  } cases[] = {
      {"FindHeader 30", [] { return msgHeaderFile.FindHeader(30); }, 3, {5, 2, 3}},
      {"FindHeader 35", [] { return msgHeaderFile.FindHeader(35); }, -1, {5, 2, 3, 4}},
      {"FindHeader 100", [] { return msgHeaderFile.FindHeader(100); }, 10, {5, 8, 9, 10}},
      {"AtOrAfter 35",
       [] { return msgHeaderFile.FindHeaderAtOrAfter(35); },
       4,
       {5, 2, 3, 4, 4}},
      {"AtOrAfter 25",
       [] { return msgHeaderFile.FindHeaderAtOrAfter(25); },
       3,
       {5, 2, 3, 3}},
      {"AtOrAfter 30",
       [] { return msgHeaderFile.FindHeaderAtOrAfter(30); },
       3,
       {5, 2, 3, 3}},
      // Records 5 to 10 carry tags 2, 0, 1, 2, 0, 1: the scan passes 5 and 6.
      {"WithTag 1, 45",
       [] { return msgHeaderFile.FindHeaderWithTag(1, 45); },
       7,
       {5, 2, 3, 4, 4, 5, 6, 7}},
      {"WithTag 3, 10",
       [] { return msgHeaderFile.FindHeaderWithTag(3, 10); },
       -1,
       {5, 2, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    RecordingPlatform platform;
    // The platform wraps files as they are opened.
    msgHeaderFile.OpenConference(1);
    EXPECT_EQ(c.search(), c.result) << c.what;
    EXPECT_EQ(RecordNumbers(platform.reads), c.records) << c.what;
    msgHeaderFile.Close();
  }
}

TEST_F(MsgHeaderTest, SearchResultsOnSmallFiles) {
  const std::vector<Header> tens = Keys({10, 20, 30, 40, 50});
  const std::vector<Header> tagged = {{10, 7}, {20, 8}, {30, 7}, {40, 9}, {50, 7}};
  const std::vector<Header> runs = {{10}, {20, 1}, {20, 2}, {20, 3}, {50}};
  const std::vector<Header> signs = Keys({INT32_MIN, -1, 0, 65535, 65536, INT32_MAX});
  enum Op { kExact, kAtOrAfter, kWithTag };
  struct Case {
    const std::vector<Header>* file;
    Op op;
    int32_t key;
    uint32_t tag;
    int32_t result;
  } cases[] = {
      {&tens, kAtOrAfter, 35, 0, 4},
      {&tens, kAtOrAfter, 25, 0, 3},
      {&tens, kAtOrAfter, 30, 0, 3},
      {&tens, kAtOrAfter, 5, 0, 1},
      {&tens, kAtOrAfter, 60, 0, -1},
      {&tens, kAtOrAfter, 50, 0, 5},
      {&tens, kExact, 35, 0, -1},
      {&tens, kExact, 50, 0, 5},
      {&tens, kExact, 10, 0, 1},
      {&tens, kExact, 5, 0, -1},
      {&tens, kExact, 60, 0, -1},
      {&tagged, kWithTag, 25, 7, 3},
      {&tagged, kWithTag, 25, 8, -1},
      {&tagged, kWithTag, 35, 7, 5},
      {&tagged, kWithTag, 5, 9, 4},
      {&tagged, kWithTag, 10, 7, 1},
      {&tagged, kWithTag, 51, 7, -1},
      // The probes meet record 3 of the run of 20s first; record 2, before
      // it, is not examined.
      {&runs, kExact, 20, 0, 3},
      {&runs, kAtOrAfter, 20, 0, 3},
      {&runs, kWithTag, 20, 1, -1},
      {&runs, kWithTag, 20, 3, 4},
      // Keys compare as signed 32-bit numbers over the whole range.
      {&signs, kExact, -1, 0, 2},
      {&signs, kExact, 0, 0, 3},
      {&signs, kExact, 65535, 0, 4},
      {&signs, kExact, 65536, 0, 5},
      {&signs, kExact, INT32_MIN, 0, 1},
      {&signs, kExact, INT32_MAX, 0, 6},
      {&signs, kExact, -2, 0, -1},
      {&signs, kAtOrAfter, -2, 0, 2},
      {&signs, kAtOrAfter, 1, 0, 4},
      {&signs, kAtOrAfter, 65536, 0, 5},
      {&signs, kAtOrAfter, INT32_MIN, 0, 1},
  };
  for (const Case& c : cases) {
    Open(*c.file);
    const int32_t got = c.op == kExact ? msgHeaderFile.FindHeader(c.key)
                        : c.op == kAtOrAfter
                            ? msgHeaderFile.FindHeaderAtOrAfter(c.key)
                            : msgHeaderFile.FindHeaderWithTag(c.tag, c.key);
    EXPECT_EQ(got, c.result) << "op " << c.op << " key " << c.key << " tag " << c.tag
                             << " on a file of " << c.file->size();
    if (got > 0) {
      // The buffer holds the record found, every byte of it.
      const std::vector<uint8_t> expected = HeaderRecord(got, (*c.file)[size_t(got - 1)]);
      EXPECT_EQ(0, std::memcmp(msgHeaderFile.record, expected.data(), expected.size()))
          << "record " << got;
    }
  }
}

TEST_F(MsgHeaderTest, EmptyOrClosedFileGivesNoneWithoutReading) {
  for (bool open : {true, false}) {
    RecordingPlatform platform;
    // A partial record is not a record.
    WriteFileBytes(HeaderPath(), std::vector<uint8_t>(kHeaderRecord - 1, 0));
    msgHeaderFile.Close();
    if (open) msgHeaderFile.OpenConference(1);
    EXPECT_EQ(msgHeaderFile.FindHeader(0), -1);
    EXPECT_EQ(msgHeaderFile.FindHeaderAtOrAfter(INT32_MIN), -1);
    EXPECT_EQ(msgHeaderFile.FindHeaderWithTag(0, INT32_MIN), -1);
    EXPECT_TRUE(platform.reads.empty()) << (open ? "open" : "closed");
    msgHeaderFile.Close();
  }
  EXPECT_TRUE(FatalMessages().empty());
}

// The records each search reads, worked out by hand from the rule (low = 1,
// high = count, mid = (low + high) / 2 in 16 bits, then the scan from the
// last probe), on files up to the largest the 16-bit sums hold.
TEST_F(MsgHeaderTest, EachSearchReadsTheRecordsTheRuleProbes) {
  // Unless a case gives its headers: keys 10, 20, 30, ... and tags 1, 2, 3,
  // 0, 1, ... (the record number's remainder by 4).
  const std::vector<Header> signs = Keys({INT32_MIN, -1, 0, 65535, 65536});
  const std::vector<Header> runs = {{10}, {20, 1}, {20, 2}, {20, 3}, {50}};
  enum Op { kExact, kAtOrAfter, kWithTag };
  const std::vector<int64_t> toFirst = {8192, 4096, 2048, 1024, 512, 256, 128,
                                        64,   32,   16,   8,    4,   2,   1};
  const std::vector<int64_t> toLast = {8192,  12288, 14336, 15360, 15872, 16128, 16256,
                                       16320, 16352, 16368, 16376, 16380, 16382, 16383};
  std::vector<int64_t> pastLast = toLast;
  pastLast.push_back(16383);
  const std::vector<int64_t> to700 = {500, 750, 625, 687, 718, 702, 694, 698, 700};
  std::vector<int64_t> past700 = to700;
  past700.push_back(701);
  std::vector<int64_t> past700Scan = past700;
  past700Scan.push_back(701);
  struct Case {
    const char* what;
    int64_t count;  // of the tens, when file is null
    const std::vector<Header>* file;
    Op op;
    int32_t key;
    uint32_t tag;
    int32_t result;
    std::vector<int64_t> probes;
  } cases[] = {
      {"one record, its key", 1, nullptr, kExact, 10, 0, 1, {1}},
      {"one record, below it", 1, nullptr, kExact, 5, 0, -1, {1}},
      {"one record, past it", 1, nullptr, kAtOrAfter, 15, 0, -1, {1, 1}},
      {"two, the second", 2, nullptr, kExact, 20, 0, 2, {1, 2}},
      {"two, between", 2, nullptr, kAtOrAfter, 15, 0, 2, {1, 2, 2}},
      {"three, the scan to the tag", 3, nullptr, kWithTag, 5, 3, 3, {2, 1, 1, 2, 3}},
      {"seven, between 4 and 5", 7, nullptr, kAtOrAfter, 45, 0, 5, {4, 6, 5, 5}},
      {"seven, the tag one after", 7, nullptr, kWithTag, 45, 2, 6, {4, 6, 5, 5, 6}},
      // Tag 0 is only record 4's, whose key is below: the scan runs to the end.
      {"seven, a tag only below", 7, nullptr, kWithTag, 45, 0, -1, {4, 6, 5, 5, 6, 7}},
      {"1000, record 700", 1000, nullptr, kExact, 7000, 0, 700, to700},
      {"1000, after 700", 1000, nullptr, kExact, 7005, 0, -1, past700},
      {"1000, after 700 from a point", 1000, nullptr, kAtOrAfter, 7005, 0, 701,
       past700Scan},
      {"16383, the first", 16383, nullptr, kExact, 10, 0, 1, toFirst},
      // low + high reaches 32766, the largest sum of 16 bits.
      {"16383, the last", 16383, nullptr, kExact, 163830, 0, 16383, toLast},
      {"16383, past the last", 16383, nullptr, kAtOrAfter, 163835, 0, -1, pastLast},
      // Signed comparison: -1 below 0, and 65536 above 65535 by its high word.
      {"signs, -1", 0, &signs, kExact, -1, 0, 2, {3, 1, 2}},
      {"signs, 65536", 0, &signs, kExact, 65536, 0, 5, {3, 4, 5}},
      // The probes stop on record 3 of the run of 20s; record 2 is never read.
      {"a run, its middle", 0, &runs, kExact, 20, 0, 3, {3}},
      {"a run, a tag before the stop", 0, &runs, kWithTag, 20, 1, -1, {3, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    RecordingPlatform platform;
    const std::vector<Header>* file = c.file;
    platform.OpenVirtual(file ? int64_t(file->size()) : c.count, [file](int64_t n) {
      return file ? (*file)[size_t(n - 1)] : Header{int32_t(10 * n), uint32_t(n % 4)};
    });
    msgHeaderFile.OpenConference(1);
    const int32_t got = c.op == kExact       ? msgHeaderFile.FindHeader(c.key)
                        : c.op == kAtOrAfter ? msgHeaderFile.FindHeaderAtOrAfter(c.key)
                                             : msgHeaderFile.FindHeaderWithTag(c.tag, c.key);
    EXPECT_EQ(got, c.result) << c.what;
    EXPECT_EQ(RecordNumbers(platform.reads), c.probes) << c.what;
    msgHeaderFile.Close();
  }
}

// The keys of the large files: even numbers from INT32_MIN + 2 up, so that
// every odd key is missing and even INT32_MAX records fit in 32 bits.
int32_t LargeKey(int64_t n) { return int32_t(2 * n + int64_t(INT32_MIN)); }

// Searches for records around 16384, 32768 and 65536 (where 16-bit record
// numbers and sums break) and at both ends, and checks the answers, the
// buffer and the number of reads.
void CheckLargeFile(int64_t count, std::vector<int64_t>* log) {
  std::vector<int64_t> targets = {1, 2, count / 2, count - 1, count};
  for (int64_t n : {16383, 16384, 16385, 32767, 32768, 32769, 65535, 65536, 65537}) {
    if (n < count) targets.push_back(n);
  }
  int log2 = 0;
  while ((int64_t(1) << log2) <= count) ++log2;
  for (int64_t n : targets) {
    const int32_t key = LargeKey(n);
    log->clear();
    EXPECT_EQ(msgHeaderFile.FindHeader(key), n) << "record " << n << " of " << count;
    EXPECT_EQ(msgHeaderFile.GetKey(), key);
    EXPECT_LE(int(log->size()), log2) << "record " << n << " of " << count;
    EXPECT_EQ(msgHeaderFile.FindHeader(key + 1), -1) << "after " << n;
    EXPECT_EQ(msgHeaderFile.FindHeaderAtOrAfter(key - 1), n) << "before " << n;
    EXPECT_EQ(msgHeaderFile.GetKey(), key);
    EXPECT_EQ(msgHeaderFile.FindHeaderAtOrAfter(key + 1), n == count ? -1 : n + 1);
    EXPECT_EQ(msgHeaderFile.FindHeaderWithTag(uint32_t(n), key - 1), n) << "tag " << n;
  }
  msgHeaderFile.Close();
}

TEST_F(MsgHeaderTest, FileOfMoreThan32767Records) {
  // Written sparse: only the key and tag of each record.
  constexpr int64_t kCount = 40000;
  const std::string path = HeaderPath();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kCount * kHeaderRecord), 0);
  for (int64_t n = 1; n <= kCount; ++n) {
    uint8_t field[16] = {};
    PutI32(field, 0, LargeKey(n));
    PutU32(field, MsgHeaderRecord::headerTag - MsgHeaderRecord::headerKey, uint32_t(n));
    ASSERT_EQ(
        ::pwrite(fd, field, sizeof field,
                 off_t((n - 1) * kHeaderRecord + int64_t(MsgHeaderRecord::headerKey))),
        ssize_t(sizeof field));
  }
  ::close(fd);
  RecordingPlatform platform;
  msgHeaderFile.OpenConference(1);
  ASSERT_EQ(msgHeaderFile.Count(), kCount);
  CheckLargeFile(kCount, &platform.reads);
}

TEST_F(MsgHeaderTest, EveryAddressableFileSize) {
  for (int64_t count : {int64_t(32768), int64_t(65536), int64_t(65537), int64_t(100000),
                        int64_t(1) << 30, int64_t(INT32_MAX)}) {
    RecordingPlatform platform;
    platform.OpenVirtual(count, [](int64_t n) {
      return Header{LargeKey(n), uint32_t(n)};
    });
    msgHeaderFile.OpenConference(1);
    ASSERT_EQ(msgHeaderFile.Count(), count);
    CheckLargeFile(count, &platform.reads);
  }
  EXPECT_TRUE(FatalMessages().empty());
}

class ConferenceStreamTest : public test::SystemDirTest {
 protected:
  // Every entry under the test directory.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ConferenceStreamTest, CreatesAMissingFileAndKeepsAnExistingOne) {
  Stream* created = OpenConferenceStream(7, "TXT");
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(ReadFileBytes(dir_ / "mwork/M0007.TXT").size(), 0u);
  EXPECT_EQ(created->Puts("hello"), 0);
  CloseStream(created);

  const std::vector<uint8_t> before = ReadFileBytes(dir_ / "mwork/M0007.TXT");
  Stream* again = OpenConferenceStream(7, "TXT");
  ASSERT_NE(again, nullptr);
  char text[16] = {};
  EXPECT_EQ(again->Read(text, 1, sizeof text), 5u);
  EXPECT_STREQ(text, "hello");
  EXPECT_TRUE(again->Readable() && again->Writable());
  CloseStream(again);
  EXPECT_EQ(ReadFileBytes(dir_ / "mwork/M0007.TXT"), before);

  // Wider conference numbers keep their digits; the path is not upper-cased.
  for (auto [conference, extension, name] : {std::tuple{int16_t(123), "ndx", "M0123.ndx"},
                                             {int16_t(12345), "X", "M12345.X"}}) {
    Stream* s = OpenConferenceStream(conference, extension);
    ASSERT_NE(s, nullptr) << name;
    EXPECT_NE(s->Path().find(std::string("MWORK\\") + name), std::string::npos)
        << s->Path();
    CloseStream(s);
    EXPECT_TRUE(PathExists(dir_ / ("mwork/" + std::string(name)))) << name;
  }
  EXPECT_TRUE(FatalMessages().empty());
}

TEST_F(ConferenceStreamTest, RefusesExtensionsThatLeaveTheConferenceSet) {
  std::filesystem::create_directories(dir_ / "other");
  const std::vector<std::string> before = Listing();
  for (const char* extension : {"TXT\\..\\..\\SYSDAT1.DAT", "/../../other/x", "TXT/x",
                                "\\x", "C:X", "X:", "..", "..\\x", "A..B"}) {
    FatalMessages().clear();
    EXPECT_EQ(OpenConferenceStream(7, extension), nullptr) << extension;
    ASSERT_EQ(FatalMessages().size(), 1u) << extension;
    EXPECT_EQ(FatalMessages()[0],
              std::string("Unsafe conference file extension: ") + extension + "\n");
  }
  EXPECT_EQ(Listing(), before);
  EXPECT_EQ(FirstOpenStream(), nullptr);
}

TEST_F(ConferenceStreamTest, RefusesNamesAndPathsThatDoNotFit) {
  // A system directory that leaves exactly 81 characters for
  // "<dir>\MWORK\M0007.TXT".
  const size_t name = std::strlen("\\MWORK\\M0007.TXT");
  const std::string base = dir_.path() + "/";
  ASSERT_LT(base.size(), 81 - name);
  const std::string system = base + std::string(81 - name - base.size(), 'd');
  std::filesystem::create_directories(system + "/mwork");
  ASSERT_TRUE(SetSystemDir(system.c_str()));

  Stream* fits = OpenConferenceStream(7, "TXT");
  ASSERT_NE(fits, nullptr);
  EXPECT_EQ(fits->Path().size(), 81u);
  CloseStream(fits);
  EXPECT_TRUE(FatalMessages().empty());

  const std::vector<std::string> before = Listing();
  EXPECT_EQ(OpenConferenceStream(7, "TXTX"), nullptr);
  ASSERT_EQ(FatalMessages().size(), 1u);
  EXPECT_EQ(FatalMessages()[0],
            "Path longer than 81 characters: " + system + "\\MWORK\\M0007.TXTX\n");

  // A relative name longer than its buffer, whatever the directory.
  ASSERT_TRUE(SetSystemDir(""));
  const std::string longExtension(70, 'E');
  EXPECT_EQ(OpenConferenceStream(7, longExtension.c_str()), nullptr);
  ASSERT_EQ(FatalMessages().size(), 2u);
  EXPECT_EQ(FatalMessages()[1],
            "Path longer than 81 characters: MWORK\\M0007." + longExtension + "\n");
  EXPECT_EQ(Listing(), before);
}

TEST_F(ConferenceStreamTest, UnopenableFileGoesToTheHookWithThePathAsBuilt) {
  std::filesystem::remove_all(dir_ / "mwork");
  EXPECT_EQ(OpenConferenceStream(7, "txt"), nullptr);
  ASSERT_EQ(FatalMessages().size(), 1u);
  EXPECT_EQ(FatalMessages()[0], "Unable to open: " + dir_.path() + "\\MWORK\\M0007.txt");
  EXPECT_FALSE(PathExists(dir_ / "mwork"));
}

}  // namespace
}  // namespace kovra

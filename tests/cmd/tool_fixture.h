// What the tests of the operator's tools share: a fresh installation from
// kovra-mkinstall, its files edited as bytes to make each kind of damage,
// names placed into the indexes by the probe rule.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kovra/core/bytes.h"
#include "kovra/formats/user_index.h"
#include "support.h"

namespace kovra::test {

class ToolTest : public LibraryTest {
 public:  // the tables of cases reach the fixture through a reference
  // dir_/bbs made by kovra-mkinstall: node1 to nodeN, the users given.
  void Make(int nodes = 2, int conferences = 3,
            const std::vector<std::string>& users = {}) {
    std::vector<std::string> extra = {"--quiet"};
    for (const std::string& u : users) {
      extra.push_back("--user");
      extra.push_back(u);
    }
    MakeInstallation(Bbs(), nodes, conferences, extra);
  }
  std::string Bbs() const { return dir_ / "bbs"; }
  std::string Node(int n) const { return Bbs() + "/node" + std::to_string(n); }
  std::string System() const { return Bbs() + "/system"; }
  std::string Mwork(const std::string& name) const { return System() + "/MWORK/" + name; }

  // Writes bytes at offset of the file, which keeps its other bytes.
  static void Patch(const std::string& path, int64_t offset,
                    const std::vector<uint8_t>& b) {
    std::vector<uint8_t> all = ReadFileBytes(path);
    if (all.size() < size_t(offset) + b.size()) all.resize(size_t(offset) + b.size());
    std::copy(b.begin(), b.end(), all.begin() + offset);
    WriteFileBytes(path, all);
  }
  static void PatchU16(const std::string& path, int64_t offset, uint16_t v) {
    Patch(path, offset, {uint8_t(v), uint8_t(v >> 8)});
  }
  static void PatchU32(const std::string& path, int64_t offset, uint32_t v) {
    Patch(path, offset,
          {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  }
  static void Resize(const std::string& path, int64_t size) {
    std::filesystem::resize_file(path, uintmax_t(size));
  }

  // An index slot as the library writes one.
  static std::vector<uint8_t> Slot(const std::string& name, uint16_t user) {
    std::vector<uint8_t> slot(IndexSlot::kSize, 0);
    std::copy(name.begin(), name.end(), slot.begin());
    slot[IndexSlot::userNumber] = uint8_t(user);
    slot[IndexSlot::userNumber + 1] = uint8_t(user >> 8);
    return slot;
  }
  static int64_t SlotOffset(int32_t slot) { return int64_t(slot - 1) * IndexSlot::kSize; }
  static void PutSlot(const std::string& index, int32_t slot, const std::string& name,
                      uint16_t user) {
    Patch(index, SlotOffset(slot), Slot(name, user));
  }
  // Empties a slot as a program that renames by the plain rule does: first
  // byte 0, nothing moved after it.
  static void PlainEmpty(const std::string& index, int32_t slot) {
    Patch(index, SlotOffset(slot), {0});
  }
  // The first slot holding name (exact bytes), or 0.
  static int32_t SlotOf(const std::string& index, const std::string& name) {
    const std::vector<uint8_t> table = ReadFileBytes(index);
    for (int32_t s = 1; s <= IndexSlot::kSlots; ++s) {
      const size_t at = size_t(SlotOffset(s));
      if (at + IndexSlot::kSize > table.size()) break;
      if (std::string(reinterpret_cast<const char*>(&table[at])) == name) return s;
    }
    return 0;
  }
  // n names (ASCII, upper case) that share one home slot, found by trying.
  static std::vector<std::string> NamesWithOneHome(size_t n, int32_t* home) {
    std::vector<std::vector<std::string>> byHome(IndexSlot::kSlots + 1);
    for (int i = 0;; ++i) {
      const std::string name = "USER" + std::to_string(i);
      std::vector<std::string>& list = byHome[size_t(HomeSlot(NameHash(name)))];
      list.push_back(name);
      if (list.size() == n) {
        *home = HomeSlot(NameHash(name));
        return list;
      }
    }
  }
};

}  // namespace kovra::test

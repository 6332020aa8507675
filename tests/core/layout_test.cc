// Clearing the reserved parts of a record: every flag from the first
// reserved one to the end of its array, wherever that first one falls in its
// byte, and nothing before it.
#include "kovra/core/layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kovra {
namespace {

TEST(ClearReservedFields, ClearsFromTheFirstReservedFlagToTheEndAndNothingBefore) {
  for (int16_t first : {0, 1, 5, 7, 8, 13, 23, 24}) {
    const Field fields[] = {
        {"before", 0, 1, FieldType::kUnsigned},
        {"flags", 1, 3, FieldType::kFlags, 0, nullptr, first},
        {"reserved", 4, 2, FieldType::kReserved},
        {"after", 6, 1, FieldType::kUnsigned},
    };
    const Layout layout = MakeLayout("test", 7, fields);
    ASSERT_TRUE(IsWellFormed(layout));
    std::vector<uint8_t> record(7, 0xFF);
    ClearReservedFields(layout, record.data());
    uint32_t flags = record[1] | record[2] << 8 | record[3] << 16;
    for (int k = 0; k < 24; ++k) {
      EXPECT_EQ((flags >> k) & 1, k < first ? 1u : 0u) << "first " << first << ", flag " << k;
    }
    EXPECT_EQ(record[0], 0xFF);
    EXPECT_EQ(record[4], 0);
    EXPECT_EQ(record[5], 0);
    EXPECT_EQ(record[6], 0xFF);
  }
}

}  // namespace
}  // namespace kovra

/*
 * Pins the encoded text exactly, for all zeros and for the largest 64-bit count, whose digits must
 * all come through.
 */
#include <gtest/gtest.h>

#include "storage_repair/repair_result.hpp"

namespace dovevid::storage_repair {
namespace {

TEST(StorageRepairResult, CompactThreeCounts) {
  EXPECT_EQ(encode_storage_repair_result({}), R"({"recreated":0,"adopted":0,"quarantined":0})");
  EXPECT_EQ(encode_storage_repair_result({18446744073709551615ull, 2, 0}),
            R"({"recreated":18446744073709551615,"adopted":2,"quarantined":0})");
}

}  // namespace
}  // namespace dovevid::storage_repair

#pragma once
// The result of a storage repair as the pages receive it: three counts, compact, always all three.
#include <cstdint>
#include <string>

namespace dovevid::storage_repair {

struct StorageRepairResult {
  std::uint64_t recreated = 0;
  std::uint64_t adopted = 0;
  std::uint64_t quarantined = 0;
};

std::string encode_storage_repair_result(const StorageRepairResult& result);

}  // namespace dovevid::storage_repair

/*
 * Writes the JSON by hand: three unsigned counts need no escaping, and the key order is fixed.
 */
#include "storage_repair/repair_result.hpp"

namespace dovevid::storage_repair {

std::string encode_storage_repair_result(const StorageRepairResult& r) {
  return "{\"recreated\":" + std::to_string(r.recreated) + ",\"adopted\":" + std::to_string(r.adopted) +
         ",\"quarantined\":" + std::to_string(r.quarantined) + "}";
}

}  // namespace dovevid::storage_repair

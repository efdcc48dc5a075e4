/*
 * Hashes a file in fixed-size pieces, so memory use does not grow with the artifact, and asks the
 * platform for free space, turning failures into messages for the user.
 */
#include "cloud_update/artifacts.hpp"

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"

namespace dovevid::cloud_update {
namespace pf = dovevid::platform;

Result<std::string> sha256_artifact_hex(const std::filesystem::path& path) {
  auto fd = pf::open_read_no_follow(path);
  if (!fd) return fail("读取制品失败");
  Sha256 hasher;
  std::string buffer(65536, '\0');
  for (;;) {
    auto n = pf::read_some(fd->get(), buffer.data(), buffer.size());
    if (!n) return fail("校验制品失败");
    // Zero bytes read means end of file; an empty file therefore yields the digest of no data.
    if (*n == 0) break;
    hasher.update(std::string_view(buffer.data(), *n));
  }
  return hex_lower(hasher.finish());
}

Result<std::uint64_t> free_disk_space_bytes(const std::filesystem::path& path) {
  auto free = pf::free_bytes_for_caller(path);
  if (!free) return fail("无法检查本机磁盘空间");
  return *free;
}

}  // namespace dovevid::cloud_update

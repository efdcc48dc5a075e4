#include "cloud_account/device_id.hpp"

#include <cerrno>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"

namespace dovevid::cloud_account {
namespace pf = dovevid::platform;

namespace {

Result<std::string> read_device_id(const std::filesystem::path& path) {
  auto read = pf::read_regular_file_bounded(path, 4096);
  if (!read) return fail("无法读取设备标识");
  auto value = parse_json_strict(read->bytes, "设备标识损坏");
  if (!value || !value->is_string()) return fail("设备标识损坏");
  std::string id = value->get<std::string>();
  // The identifier goes into a request header: visible ASCII only.
  if (id.empty()) return fail("设备标识损坏");
  for (char c : id)
    if (c <= ' ' || c > '~') return fail("设备标识损坏");
  return id;
}

}  // namespace

Result<std::string> load_or_create_device_id(const std::filesystem::path& app_data_root) {
  const auto path = app_data_root / std::string(kDeviceIdFile);
  auto info = pf::stat_no_follow(path);
  if (info) return read_device_id(path);
  if (info.error() != ENOENT) return fail("无法读取设备标识");
  // Written in full beside it, then moved in without replacing: the file is either absent or complete, and
  // one placed meanwhile by another instance wins.
  auto folder = pf::open_directory_no_follow(app_data_root);
  if (!folder) return fail("无法读取设备标识");
  const std::string temp = ".cloud-device-id-" + new_uuid_v4() + ".tmp";
  auto file = pf::create_file_at(folder->get(), temp, 0600);
  if (!file) return fail("无法读取设备标识");
  const std::string text = "\"" + new_uuid_v4() + "\"";
  bool written = pf::write_all(file->get(), text) && pf::sync_fd(file->get());
  file->close();
  if (!written) {
    (void)pf::unlink_at(folder->get(), temp, false);
    return fail("无法读取设备标识");
  }
  auto moved = pf::rename_at_no_replace(folder->get(), temp, folder->get(), std::string(kDeviceIdFile));
  if (!moved) {
    (void)pf::unlink_at(folder->get(), temp, false);
    if (moved.error() != EEXIST) return fail("无法读取设备标识");
  }
  (void)pf::sync_directory(app_data_root);
  return read_device_id(path);
}

}  // namespace dovevid::cloud_account

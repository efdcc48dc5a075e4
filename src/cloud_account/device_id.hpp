#pragma once
// The device identifier sent with the official kernel catalogue request: a random UUID kept as one JSON string
// in cloud-device-id.json of the application-data root. Made once, exclusively (0600); an existing file is
// never rewritten.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace dovevid::cloud_account {

inline constexpr std::string_view kDeviceIdFile = "cloud-device-id.json";

// "无法读取设备标识" when the file cannot be read, "设备标识损坏" when it is not a JSON string of visible
// characters.
Result<std::string> load_or_create_device_id(const std::filesystem::path& app_data_root);

}  // namespace dovevid::cloud_account

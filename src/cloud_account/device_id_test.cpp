/*
 * Checks the life of the device identifier file: created on first use, returned unchanged
 * afterwards, and refused without being rewritten when its content is unusable.
 */
#include "cloud_account/device_id.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/test_env.hpp"

namespace dovevid::cloud_account {
namespace {

namespace fs = std::filesystem;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

class DeviceId : public dovevid::testing::IsolatedTest {};

TEST_F(DeviceId, MadeOnceThenKeptAsItIs) {
  const fs::path file = root() / std::string(kDeviceIdFile);
  auto first = load_or_create_device_id(root());
  ASSERT_TRUE(first) << first.error();
  // The fixed 4 and the [89ab] class are the version and variant digits of a random UUID.
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(read_file(file), "\"" + *first + "\"");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_or_create_device_id(root()).value(), *first);
  write_file(file, "\"another-device\"");
  EXPECT_EQ(load_or_create_device_id(root()).value(), "another-device");
  // The second value decodes to text with a line break, which would start a new header line in the
  // request. A refused file must keep its bytes.
  for (const char* bad : {"42", "\"a\\r\\nX-Other: 1\"", "\"\"", "not json"}) {
    write_file(file, bad);
    EXPECT_EQ(load_or_create_device_id(root()).error(), "设备标识损坏") << bad;
    EXPECT_EQ(read_file(file), bad);
  }
  fs::remove(file);
  // A directory counts as an existing entry, so loading goes straight to the read and fails there
  // instead of creating a file.
  fs::create_directory(file);
  EXPECT_EQ(load_or_create_device_id(root()).error(), "无法读取设备标识");
  // No temporary file may remain in the root after any of the calls above.
  std::vector<fs::path> left(fs::directory_iterator(root()), {});
  for (const auto& p : left) EXPECT_FALSE(p.filename().string().starts_with(".cloud-device-id-")) << p;
}

}  // namespace
}  // namespace dovevid::cloud_account

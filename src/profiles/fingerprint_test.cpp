#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <functional>

#include "base/digest.hpp"
#include "profiles/fingerprint.hpp"
#include "support/test_env.hpp"

using namespace dovevid;
using namespace dovevid::profiles;
namespace fs = std::filesystem;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

namespace {
std::string ascii_upper_copy(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}
}  // namespace

TEST(Fingerprint, NewValuesFollowTheIdAndTheProcessorCount) {
  for (const char* id : {"a", "0a1b2c3d-0000-4000-8000-000000000000", "profile_7"}) {
    auto one = choose_fingerprint_values(id, 8);
    EXPECT_EQ(one, choose_fingerprint_values(id, 8));
    EXPECT_NE(one.seed, 0u);
    EXPECT_EQ(one.profileBindingSha256, profile_binding_sha256(id));
    const bool known = (one.screenWidth == 1366 && one.deviceScaleFactor == 1.0) ||
                       (one.screenWidth == 1920 && one.deviceScaleFactor == 1.25) ||
                       (one.screenWidth == 1536 && one.deviceScaleFactor == 1.5);
    EXPECT_TRUE(known) << id;
    EXPECT_EQ(choose_fingerprint_values(id, 2).hardwareConcurrency, 2);
    EXPECT_EQ(choose_fingerprint_values(id, 6).hardwareConcurrency, 4);
    EXPECT_EQ(choose_fingerprint_values(id, 0).hardwareConcurrency, 4);
    auto eight = choose_fingerprint_values(id, 8).hardwareConcurrency;
    EXPECT_TRUE(eight == 4 || eight == 8);
    auto many = choose_fingerprint_values(id, 1000).hardwareConcurrency;
    EXPECT_TRUE(many == 4 || many == 8 || many == 12 || many == 16);
    // Everything but the processor-dependent value is the same on any machine.
    auto other = choose_fingerprint_values(id, 2);
    EXPECT_EQ(other.seed, one.seed);
    EXPECT_EQ(other.screenWidth, one.screenWidth);
  }
  // The digest decides: D = SHA-256("dovevid-fingerprint-default-v1" NUL id).
  std::string bytes = "dovevid-fingerprint-default-v1";
  bytes.push_back('\0');
  bytes += "a";
  auto d = sha256(bytes);
  auto a = choose_fingerprint_values("a", 16);
  EXPECT_EQ(a.seed, static_cast<std::uint32_t>(d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<std::uint32_t>(d[3]) << 24)));
  EXPECT_EQ(a.hardwareConcurrency, (std::array<int, 4>{4, 8, 12, 16})[d[5] % 4]);
}

TEST(Fingerprint, FileIsCreatedOnceAndCheckedOnEveryRead) {
  dovevid::testing::TempHome home;
  fs::path dir = home.root() / "p1";
  fs::create_directories(dir);
  auto created = ensure_fingerprint_file("p1", "zh-CN", dir);
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(*created);
  const std::string first = read_file(dir / "fingerprint.json");
  EXPECT_EQ(first.back(), '}');
  EXPECT_NE(first.find("\n  \"formatVersion\": 1,\n"), std::string::npos);
  EXPECT_FALSE(*ensure_fingerprint_file("p1", "en", dir));
  EXPECT_EQ(read_file(dir / "fingerprint.json"), first);

  auto settings = load_fingerprint_config("p1", "zh-CN", dir);
  ASSERT_TRUE(settings);
  auto switches = fingerprint_switches(*settings);
  ASSERT_EQ(switches.size(), 11u);
  EXPECT_EQ(switches[1], "--fingerprint-platform=windows");
  EXPECT_EQ(switches[4], "--lang=zh-CN");
  EXPECT_EQ(switches[5], "--accept-lang=zh-CN,zh");
  EXPECT_EQ(switches[6], "--timezone=Asia/Shanghai");
  EXPECT_EQ(switches[10], "--disable-spoofing=font,gpu");
  settings->deviceScaleFactor = 1;
  EXPECT_EQ(fingerprint_switches(*settings)[9], "--force-device-scale-factor=1");

  // A file copied to another profile is foreign.
  fs::path other = home.root() / "p2";
  fs::create_directories(other);
  fs::copy_file(dir / "fingerprint.json", other / "fingerprint.json");
  EXPECT_EQ(read_fingerprint_file(other / "fingerprint.json", "p2").error(), "环境指纹配置无效或与当前环境不匹配");
  EXPECT_EQ(load_fingerprint_config("p2", "en", other).error(), "环境指纹配置无效或与当前环境不匹配");
  EXPECT_TRUE(fs::exists(other / "fingerprint.json"));

  // The summary: a changed locale changes the digest, not the file.
  auto zh = build_fingerprint_summary("p1", "zh-CN", std::nullopt, dir);
  auto en = build_fingerprint_summary("p1", "en-US", std::nullopt, dir);
  ASSERT_TRUE(zh && en);
  EXPECT_NE(zh->at("configurationSha256"), en->at("configurationSha256"));
  EXPECT_EQ(en->at("timezone"), "America/New_York");
  EXPECT_EQ(en->at("acceptLanguage"), "en-US,en");
  EXPECT_FALSE(zh->contains("seed"));
  EXPECT_EQ(read_file(dir / "fingerprint.json"), first);
  EXPECT_EQ(build_fingerprint_summary("p1", "en", std::string("UTC"), dir).error(), "时区无效，请选择受支持的 IANA 时区");
  // No file: reported, not created.
  fs::path empty = home.root() / "p3";
  fs::create_directories(empty);
  auto missing = build_fingerprint_summary("p3", "en", std::nullopt, empty);
  EXPECT_EQ(missing.error(), "无法读取环境指纹配置属性：No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(empty / "fingerprint.json"));
}

TEST(Fingerprint, RefusedFiles) {
  dovevid::testing::TempHome home;
  fs::path dir = home.root() / "p";
  fs::create_directories(dir);
  const fs::path file = dir / "fingerprint.json";
  Json good = to_json(choose_fingerprint_values("p", 8));
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string message;
  };
  auto with = [&](const char* key, Json value) {
    return [&, key, value] {
      Json j = good;
      j[key] = value;
      write_file(file, j.dump(2));
    };
  };
  const std::string trusted = "环境指纹配置不是可信普通文件或大小异常";
  const std::string mismatch = "环境指纹配置无效或与当前环境不匹配";
  std::vector<Case> cases = {
      {"4097 bytes", [&] { write_file(file, std::string(4097, ' ')); }, trusted},
      {"empty", [&] { write_file(file, ""); }, trusted},
      {"folder", [&] { fs::create_directory(file); }, trusted},
      {"link", [&] { write_file(dir / "real.json", good.dump(2)); fs::create_symlink("real.json", file); }, trusted},
      {"scale 2", with("deviceScaleFactor", 2.0), mismatch},
      {"screen 1920x864", [&] { Json j = good; j["screenWidth"] = 1920; j["screenHeight"] = 864; write_file(file, j.dump()); }, mismatch},
      {"concurrency 0", with("hardwareConcurrency", 0), mismatch},
      {"concurrency 257", with("hardwareConcurrency", 257), mismatch},
      {"seed 0", with("seed", 0), mismatch},
      {"version 2", with("formatVersion", 2), mismatch},
      {"upper-case binding", with("profileBindingSha256", ascii_upper_copy(good.at("profileBindingSha256").get<std::string>())), mismatch},
      {"unknown member", with("extra", 1), "环境指纹配置已损坏：unknown field `extra`, expected one of `formatVersion`, "
                                           "`profileBindingSha256`, `seed`, `screenWidth`, `screenHeight`, "
                                           "`deviceScaleFactor`, `hardwareConcurrency` at line 9 column 9"},
  };
  for (const auto& c : cases) {
    fs::remove_all(file);
    fs::remove_all(dir / "real.json");
    c.make();
    auto read = read_fingerprint_file(file, "p");
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.message) << c.name;
  }
}

/*
 * Exercises the catalogue and download code over real HTTPS against a Python server on the
 * loopback address. The base fixture creates certificates, starts the server, and generates two
 * minisign key pairs of which one is installed as the update key. Tests steer the server by
 * writing routes.json and learn what was asked from requests.jsonl. The download fixture adds a
 * package with its digest and collects progress events. Environment variables and the update key
 * are process-wide, so TearDown puts them back for the next test.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "cloud_account/account_workspace.hpp"
#include "cloud_account/device_id.hpp"
#include "cloud_update/catalogue.hpp"
#include "cloud_update/commands.hpp"
#include "cloud_update/download.hpp"
#include "cloud_update/release_manifest.hpp"
#include "config/app_config.hpp"
#include "storage/data_root.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/test_profiles.hpp"
#include "support/test_env.hpp"
#include "support/test_pki.hpp"

namespace dovevid::cloud_update {
namespace {

namespace fs = std::filesystem;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

// Returns what the command wrote to standard output. A non-zero exit marks the test as failed but
// lets it go on.
std::string sh(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

// Quotes a path for the shell; the path itself must not contain a single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// The loopback update server with a test CA trusted through SSL_CERT_FILE, and a minisign key trusted as the
// built-in update key.
class UpdateServerTest : public dovevid::testing::IsolatedTest {
 protected:
  // The order matters: the server needs the certificates, the origin needs the port the server
  // reports, and the key can be installed only after minisign has made it.
  void SetUp() override {
    cloud_account::reset_account_selection_for_tests();
    dir_ = root() / "server";
    fs::create_directories(dir_);
    ASSERT_TRUE(dovevid::testing::make_test_pki(dir_, "IP:127.0.0.1"));
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    // Output goes to /dev/null because a background process that kept the pipe open would leave
    // sh() reading until the server ends. `$!` records the process id for TearDown.
    sh(fmt::format("python3 {} {} {} {} >/dev/null 2>&1 & echo $! > {}",
                   q(fs::path(DOVEVID_SOURCE_DIR) / "tests/support/update_server.py"), q(dir_), q(dir_ / "server.pem"),
                   q(dir_ / "server.key"), q(dir_ / "pid")));
    // Waits up to 200 times 25 ms, 5 seconds in all, for the server to write its port.
    for (int i = 0; i < 200 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(dir_ / "port"));
    origin_ = "https://127.0.0.1:" + read_file(dir_ / "port");
    ::setenv("DOVEVID_UPDATE_ORIGIN", origin_.c_str(), 1);
    // `-W` makes keys without a password, so signing needs no prompt. The second pair yields
    // signatures that are well formed but come from a key that isn't trusted.
    sh(fmt::format("cd {} && minisign -G -W -p official.pub -s official.key >/dev/null && minisign -G -W -p other.pub -s other.key >/dev/null",
                   q(dir_)));
    // The whole key file is encoded, comment line included, which is the form the compiled-in key
    // has.
    set_update_public_key_for_tools(base64_encode(read_file(dir_ / "official.pub")));
  }
  void TearDown() override {
    // googletest runs TearDown even after SetUp failed, when there may be no pid file yet.
    if (fs::exists(dir_ / "pid")) ::kill(std::stoi(read_file(dir_ / "pid")), SIGTERM);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("DOVEVID_UPDATE_ORIGIN");
    // Stores the compiled-in key as the replacement, so later callers read the same value as if
    // none had been set.
    set_update_public_key_for_tools(std::string(config::kUpdateSigningPublicKey));
    cloud_account::reset_account_selection_for_tests();
  }
  // Overwrites the whole table, so routes from an earlier call are gone.
  void routes(const Json& table) { write_file(dir_ / "routes.json", table.dump()); }
  // Returns everything logged since the server started. Tests therefore compare counts before and
  // after a step or look at the last entry.
  std::vector<Json> requests() {
    std::vector<Json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // The envelope of a payload signed with `key` (`-l`: minisign's legacy signature of the raw data).
  Json sign(const std::string& payload, const std::string& key = "official", const std::string& flags = "") {
    // The old signature is removed first so that a failed signing can't leave the previous one to
    // be read as this payload's.
    write_file(dir_ / "payload", payload);
    sh(fmt::format("cd {} && rm -f payload.minisig && minisign -S {} -s {}.key -m payload -t 'test release' >/dev/null", q(dir_), flags, key));
    return Json{{"payload", base64_encode(payload)}, {"manifestSignature", base64_encode(read_file(dir_ / "payload.minisig"))}};
  }
  // A valid catalogue item; `edit` changes the manifest before it is signed.
  Json item(std::function<void(Json&)> edit = {}, std::string key = "official", std::string flags = "") {
    const std::string package_signature = "{\"formatVersion\":1}";
    // Any 64 hex digits will do here, since the catalogue tests don't download the package.
    const std::string digest(64, 'a');
    // Two digests are in upper case on purpose: a manifest spelled this way must still be
    // accepted.
    Json m = {{"formatVersion", 1},
              {"kind", "kernel"},
              {"version", "1.2.3.4"},
              {"channel", "stable"},
              {"platform", "linux-x86_64"},
              {"notes", "n"},
              {"bytes", 1000},
              {"sha256", digest},
              {"expandedBytes", 5000},
              {"signingPublicKeySpkiSha256", std::string(64, 'B')},
              {"signatureSha256", ascii_upper(sha256_lower_hex(package_signature))},
              {"minimumClientVersion", nullptr}};
    // Editing before signing keeps the signature valid, so a bad value reaches the rule that
    // should refuse it instead of failing verification.
    if (edit) edit(m);
    Json out = sign(m.dump(), key, flags);
    out["id"] = "release-1";
    // Built from the edited manifest, as is the version below, so the unsigned members agree with
    // the signed ones unless a test changes them afterwards.
    out["url"] = origin_ + "/downloads/managed/" + ascii_lower(m.value("sha256", digest)) + ".zip";
    out["version"] = m.value("version", "1.2.3.4");
    out["signature"] = package_signature;
    // An unknown member with its keys out of order, used to check that the report keeps it and
    // sorts its keys.
    out["extra"] = {{"z", 1}, {"a", 2}};
    return out;
  }
  // The route key includes the query, so only a request for the stable channel finds this
  // document.
  void serve_catalogue(const Json& document, int status = 200) {
    routes({{"/api/updates/kernels?channel=stable", {{"status", status}, {"body", document.dump()}}}});
  }
  fs::path dir_;
  std::string origin_;
  command::AppContext app_;
};

// Follows one listed kernel from the server to the report, then covers an empty catalogue, a
// misspelled channel, and the lookup of a release by id.
TEST_F(UpdateServerTest, CatalogueReport) {
  auto workspace = *cloud_account::resolve_workspace_dir();
  auto chromium = profiles::test::sample_profile("C1", "甲");
  chromium.browserEngine = profiles::BrowserEngine::Chromium;
  auto pinned = profiles::test::sample_profile("C2", "乙");
  pinned.browserEngine = profiles::BrowserEngine::Chromium;
  pinned.chromiumKernelVersion = "1.2.3.4";
  // Three profiles are stored but only C1 and C2 may appear in the report: E1 isn't set to
  // Chromium. C1 pins no kernel and shows null, C2 shows its pinned version.
  ASSERT_TRUE(profiles::write_profile_store(workspace, {chromium, profiles::test::sample_profile("E1"), pinned}));
  const Json listed = item();
  serve_catalogue({{"items", {listed}}, {"other", true}});
  auto report = cmd_cloud_update_catalog(command::Args("cloud_update_catalog", {{"channel", "stable"}}), app_);
  ASSERT_TRUE(report) << report.error();
  std::vector<std::string> keys;
  for (auto it = report->begin(); it != report->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "channel", "downloading", "installed", "kernels", "profiles"}));
  // The literal repeats the configured application version and must change with it, as must the
  // minimum versions in CatalogueRefusals.
  EXPECT_EQ((*report)["appVersion"], "11.0.28");
  EXPECT_EQ((*report)["downloading"], false);
  EXPECT_EQ((*report)["kernels"].size(), 1u);
  // Parsing both sides again compares the content alone; the order of members is checked
  // separately on the next lines.
  EXPECT_EQ(nlohmann::json::parse((*report)["kernels"][0].dump()), nlohmann::json::parse(listed.dump()));
  EXPECT_EQ((*report)["kernels"][0].begin().key(), "extra");  // members in byte order
  EXPECT_EQ((*report)["kernels"][0]["extra"].begin().key(), "a");
  EXPECT_EQ((*report)["installed"].begin().key(), "activePackageSignatureVerified");
  EXPECT_EQ((*report)["profiles"].dump(),
            R"([{"id":"C1","kernel":null,"name":"甲","updatedAt":"2025-03-01T08:15:30.123+00:00"},)"
            R"({"id":"C2","kernel":"1.2.3.4","name":"乙","updatedAt":"2025-03-01T08:15:30.123+00:00"}])");
  auto seen = requests();
  // One report may cost only one request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/updates/kernels?channel=stable");
  auto device = cloud_account::load_or_create_device_id(*storage::resolve_app_data_dir());
  ASSERT_TRUE(device);
  // The header must carry the stored device id, not a new one made for the request.
  EXPECT_EQ(seen[0]["headers"]["x-vodu-device"], *device);

  serve_catalogue({{"items", Json::array()}});
  auto empty = build_kernel_catalogue_report(app_, "stable");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["kernels"], Json::array());
  // Channel names are case-sensitive.
  EXPECT_EQ(build_kernel_catalogue_report(app_, "Stable").error(), "更新通道无效");

  EXPECT_TRUE(catalogue_lists_release("release-1", listed, Json::array({listed})));
  // The id still matches, but one member differs, so the release must not count as listed; the
  // last check does the reverse, with a matching item under another id.
  Json changed = listed;
  changed["manifestSignature"] = "x";
  EXPECT_FALSE(catalogue_lists_release("release-1", changed, Json::array({listed})));
  EXPECT_FALSE(catalogue_lists_release("release-2", listed, Json::array({listed})));
}

// Each case prepares the server and names the expected error; an empty error means the fetch must
// succeed. Cases that sit right on a limit are paired with one just beyond it.
TEST_F(UpdateServerTest, CatalogueRefusals) {
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::string error;
  };
  // The item is signed while the table is being built but served later, so the closure holds its
  // own copy.
  auto one = [this](Json i) { return [this, i] { serve_catalogue({{"items", {i}}}); }; };
  // Spaces after a JSON document are legal, so the padded body stays valid and size is the only
  // thing that differs. `size` must be at least the length of the bare document.
  auto padded = [this](std::size_t size) {
    std::string body = Json{{"items", Json::array()}}.dump();
    body.append(size - body.size(), ' ');
    return [this, body] { routes({{"/api/updates/kernels?channel=stable", {{"body", body}}}}); };
  };
  const std::vector<Case> cases = {
      {"valid", one(item()), ""},
      {"another key", one(item({}, "other")), "更新清单未通过官方签名验证"},
      {"legacy signature", one(item({}, "official", "-l")), "更新清单未通过官方签名验证"},
      {"13 members", one(item([](Json& m) { m["extra"] = 1; })), "更新清单字段不兼容"},
      {"2 MiB body", padded(kMaxCatalogueBytes), ""},
      {"2 MiB and a byte", padded(kMaxCatalogueBytes + 1), "内核目录超过体积限制"},
      {"redirect",
       [this] { routes({{"/api/updates/kernels?channel=stable", {{"status", 301}, {"headers", {{"Location", origin_ + "/x"}}}}}}); },
       "官方内核目录暂不可用"},
      {"61 items", [this] { serve_catalogue({{"items", Json::array({Json::array(), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60})}}); },
       "内核目录条目无效"},
      {"no items", [this] { serve_catalogue({{"kernels", Json::array()}}); }, "内核目录条目无效"},
      {"not JSON", [this] { routes({{"/api/updates/kernels?channel=stable", {{"body", "{"}}}}); }, "内核目录格式无效"},
      {"upper-case digest in url",
       [this, one] {
         // Changed after signing, so the manifest is still genuine and only the address comparison
         // can fail: the expected path has the digest in lower case.
         Json i = item();
         i["url"] = origin_ + "/downloads/managed/" + std::string(64, 'A') + ".zip";
         one(i)();
       },
       "内核下载地址或版本与签名清单不一致"},
      {"upper-case signatureSha256", one(item()), ""},
      {"minimum client equal", one(item([](Json& m) { m["minimumClientVersion"] = "11.0.28"; })), ""},
      {"minimum client newer", one(item([](Json& m) { m["minimumClientVersion"] = "11.0.29"; })),
       "请先更新Dovevid客户端至 11.0.29 或更高版本"},
      {"minimum client two numbers", one(item([](Json& m) { m["minimumClientVersion"] = "11.0"; })), "内核最低客户端版本无效"},
      {"2 GiB", one(item([](Json& m) { m["bytes"] = 2147483648ull; })), ""},
      {"2 GiB and a byte", one(item([](Json& m) { m["bytes"] = 2147483649ull; })), "内核发布清单超出允许范围"},
      {"no bytes", one(item([](Json& m) { m["bytes"] = 0; })), "内核发布清单超出允许范围"},
      {"no expandedBytes", one(item([](Json& m) { m.erase("expandedBytes"); })), "内核发布清单超出允许范围"},
      {"Windows platform", one(item([](Json& m) { m["platform"] = "windows-x86_64"; })), "内核发布清单超出允许范围"},
      {"preview release in stable", one(item([](Json& m) { m["channel"] = "preview"; })), ""},
      {"other signature document",
       [this, one] {
         // "{}" hashes to something other than the digest in the manifest, while the manifest's
         // own signature stays valid.
         Json i = item();
         i["signature"] = "{}";
         one(i)();
       },
       "内核包签名摘要与发布清单不一致"},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure inside the loop.
    SCOPED_TRACE(c.name);
    c.serve();
    auto result = fetch_kernel_catalogue(app_, "stable");
    if (c.error.empty())
      EXPECT_TRUE(result) << result.error();
    else
      EXPECT_EQ(result ? std::string("<ok>") : result.error(), c.error);
  }
  // Comes last because every case above needs the trusted key. The item itself is still properly
  // signed, so the key alone causes the error.
  set_update_public_key_for_tools("");
  serve_catalogue({{"items", {item()}}});
  EXPECT_EQ(fetch_kernel_catalogue(app_, "stable").error(), "内置更新公钥无效");
}

// ---- downloads ----

class DownloadTest : public UpdateServerTest {
 protected:
  void SetUp() override {
    UpdateServerTest::SetUp();
    std::string bytes;
    // 251 is prime, so the bytes run 0, 138, 25 and so on through 251 different values before
    // repeating. A piece written at the wrong offset therefore shows up unless it is off by a
    // multiple of 251. The product stays below 2^32 for all 300000 values.
    for (unsigned i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>((i * 7919u) % 251u));
    package_ = dir_ / "package.zip";
    write_file(package_, bytes);
    // Only the size and digest are set; these tests hand the manifest straight to the download,
    // without a signature.
    release_.bytes = bytes.size();
    // Upper case here against lower case in the address and folder shows that the download copes
    // with either spelling.
    release_.sha256 = ascii_upper(sha256_lower_hex(bytes));
    url_ = origin_ + "/downloads/managed/" + ascii_lower(release_.sha256) + ".zip";
    path_ = "/downloads/managed/" + ascii_lower(release_.sha256) + ".zip";
    folder_ = root() / "update-downloads" / ascii_lower(release_.sha256);
    // Nothing exists at this path until TheBuiltInCopy creates it, so the other tests have to use
    // the server.
    options_.resources = root() / "app";
    app_.set_emitter([this](std::string_view event, const Json& payload) {
      if (event == kUpdateProgressEvent) events_.push_back(payload);
    });
  }
  Result<fs::path> download() { return download_official_kernel_zip(app_, release_, url_, folder_, options_); }
  // Adds the package to whatever behaviour the test asks for, such as cutting the connection.
  void serve(Json route) {
    route["file"] = package_.string();
    routes({{path_, route}});
  }
  std::vector<std::string> invalid_files() {
    std::vector<std::string> names;
    // With an error code, a folder that doesn't exist yet gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder_, ec))
      if (e.path().filename().string().starts_with("kernel.zip.invalid-")) names.push_back(e.path().filename());
    return names;
  }
  fs::path package_, folder_;
  std::string url_, path_;
  ReleaseManifest release_;
  DownloadOptions options_;
  std::vector<Json> events_;
};

// Runs through the states of kernel.zip: absent, good, damaged, and not a regular file.
TEST_F(DownloadTest, FullDownloadThenTheCacheIsReused) {
  serve({});
  auto zip = download();
  ASSERT_TRUE(zip) << zip.error();
  EXPECT_EQ(*zip, folder_ / "kernel.zip");
  EXPECT_EQ(read_file(*zip), read_file(package_));
  ASSERT_GE(events_.size(), 2u);
  EXPECT_EQ(events_.back(), (Json{{"kind", "kernel"}, {"bytes", release_.bytes}, {"total", release_.bytes}}));
  // Progress must grow strictly, so a repeated event fails too.
  for (std::size_t i = 1; i < events_.size(); ++i) EXPECT_GT(events_[i]["bytes"], events_[i - 1]["bytes"]);
  EXPECT_FALSE(fs::exists(folder_ / "kernel.zip.part"));
  // Cached and good: no request, no event.
  events_.clear();
  // The log also holds the first download, so only an unchanged count proves that the cache was
  // used.
  auto before = requests().size();
  ASSERT_TRUE(download());
  EXPECT_EQ(requests().size(), before);
  EXPECT_TRUE(events_.empty());
  // Cached and bad: moved aside, then fetched again.
  std::ofstream(folder_ / "kernel.zip", std::ios::app) << "x";
  // The damaged file is reported once and moved aside; it takes a second call to fetch the package
  // again.
  EXPECT_EQ(download().error(), "已有内核缓存未通过校验，已隔离保留；请再次点击下载");
  EXPECT_EQ(invalid_files().size(), 1u);
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(folder_ / "kernel.zip"), read_file(package_));
  fs::remove(folder_ / "kernel.zip");
  fs::create_directory(folder_ / "kernel.zip");
  EXPECT_EQ(download().error(), "内核下载缓存不是普通文件");
}

TEST_F(DownloadTest, TheBuiltInCopy) {
  const fs::path built_in = root() / "app" / "browser-kernel-bootstrap" / "kernel.zip";
  fs::create_directories(built_in.parent_path());
  // Same size, other bytes: discarded without a word, and the package is downloaded.
  std::string other = read_file(package_);
  // Flipping one bit keeps the size at 300000, so only the digest can tell the copies apart.
  other[10] ^= 1;
  write_file(built_in, other);
  serve({});
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(folder_ / "kernel.zip"), read_file(package_));
  EXPECT_EQ(requests().size(), 1u);
  // The rejected copy must not leave its temporary file behind.
  for (const auto& e : fs::directory_iterator(folder_)) EXPECT_FALSE(e.path().extension() == ".pending") << e.path();
  // The right bytes: copied, one event, no request.
  fs::remove(folder_ / "kernel.zip");
  fs::copy_file(package_, built_in, fs::copy_options::overwrite_existing);
  events_.clear();
  ASSERT_TRUE(download());
  // Still the one request from the first half, so this package came from the built-in copy.
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(events_, (std::vector<Json>{{{"kind", "kernel"}, {"bytes", release_.bytes}, {"total", release_.bytes}}}));
  EXPECT_EQ(read_file(folder_ / "kernel.zip"), read_file(package_));
}

TEST_F(DownloadTest, ACutConnectionIsResumedWithARange) {
  serve({{"cutAfter", 150000}});
  EXPECT_EQ(download().error(), "内核传输中断，已保留进度，可重试续传");
  ASSERT_TRUE(fs::exists(folder_ / "kernel.zip.part"));
  // Read from disk because the number of bytes stored before the cut can vary; up to 150000 may
  // have arrived.
  const auto kept = fs::file_size(folder_ / "kernel.zip.part");
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 150000u);
  EXPECT_EQ(read_file(folder_ / "kernel.zip.part"), read_file(package_).substr(0, kept));

  // A wrong range keeps the part file.
  serve({{"honourRange", true}, {"contentRange", "bytes 0-299999/300000"}});
  // The answer claims to start at 0 although the request asked for `kept`. Appending it would
  // damage the file, so the stored part must stay as it was for the next attempt.
  EXPECT_EQ(download().error(), "内核续传范围与签名清单不一致");
  EXPECT_EQ(fs::file_size(folder_ / "kernel.zip.part"), kept);
  EXPECT_EQ(requests().back()["headers"]["range"], fmt::format("bytes={}-", kept));

  serve({{"honourRange", true}});
  auto zip = download();
  ASSERT_TRUE(zip) << zip.error();
  EXPECT_EQ(requests().back()["headers"]["range"], fmt::format("bytes={}-", kept));
  // Equality over the whole file shows that the resumed bytes joined the kept ones without a gap
  // or overlap.
  EXPECT_EQ(read_file(*zip), read_file(package_));
}

TEST_F(DownloadTest, AnswersThatDoNotFit) {
  // A server that ignores the range sends the whole file again, written from the start.
  write_file(folder_ / "kernel.zip.part", read_file(package_).substr(0, 1000));
  // No honourRange here, so the whole file comes back. Appending it to the 1000 stored bytes would
  // give 301000, hence the restart from zero.
  serve({});
  ASSERT_TRUE(download());
  EXPECT_EQ(requests().back()["headers"]["range"], "bytes=1000-");
  EXPECT_EQ(read_file(folder_ / "kernel.zip"), read_file(package_));
  // Otherwise the next download would be answered from the cache and the server's status would go
  // unseen.
  fs::remove(folder_ / "kernel.zip");

  // A 206 to a request without a range.
  serve({{"status", 206}});
  EXPECT_EQ(download().error(), "服务器暂不能提供内核下载");
  serve({{"status", 404}});
  EXPECT_EQ(download().error(), "服务器暂不能提供内核下载");

  // Longer than signed: refused before the extra piece is written.
  write_file(dir_ / "longer.zip", read_file(package_) + std::string(70000, 'x'));
  // Sets the route directly because serve() would put the regular package in its place.
  routes({{path_, {{"file", (dir_ / "longer.zip").string()}}}});
  EXPECT_EQ(download().error(), "下载超过签名声明体积，已拒绝安装");
  EXPECT_LE(fs::file_size(folder_ / "kernel.zip.part"), release_.bytes);
  // A part left here would turn the next download into a resume.
  fs::remove(folder_ / "kernel.zip.part");

  // Shorter than signed, ending cleanly: quarantined.
  write_file(dir_ / "shorter.zip", read_file(package_).substr(0, 1000));
  // The connection ends normally after 1000 bytes, so this isn't an interruption to resume but
  // content that fails the check, and the part is moved aside.
  routes({{path_, {{"file", (dir_ / "shorter.zip").string()}}}});
  EXPECT_EQ(download().error(), "内核完整性检查失败，异常分片已隔离保留；请再次点击下载，现有内核未修改");
  EXPECT_EQ(invalid_files().size(), 1u);
  EXPECT_FALSE(fs::exists(folder_ / "kernel.zip.part"));

  // A part file larger than signed stays; one of exactly the signed bytes becomes kernel.zip without a request.
  write_file(folder_ / "kernel.zip.part", read_file(package_) + "x");
  // At 300001 bytes the part can't be a prefix of the package; it is kept and the download stops.
  EXPECT_EQ(download().error(), "下载分片异常，已保留并停止更新");
  EXPECT_TRUE(fs::exists(folder_ / "kernel.zip.part"));
  write_file(folder_ / "kernel.zip.part", read_file(package_));
  // All 300000 bytes are already there, so checking and renaming them must be enough.
  auto before = requests().size();
  ASSERT_TRUE(download());
  EXPECT_EQ(requests().size(), before);
}

}  // namespace
}  // namespace dovevid::cloud_update

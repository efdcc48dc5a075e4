#include "automation_sessions/lease_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "support/test_env.hpp"

namespace dovevid::automation_sessions {
namespace {

namespace fs = std::filesystem;
using dovevid::testing::IsolatedTest;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

const UtcTime kNow = *parse_rfc3339("2026-12-27T10:00:00+00:00");

AutomationSessionLease lease(int n) {
  AutomationSessionLease l;
  l.id = "0000000" + std::to_string(n) + "-1111-4111-8111-111111111111";
  l.profileId = "0000000" + std::to_string(n) + "-2222-4222-8222-222222222222";
  l.port = static_cast<std::uint16_t>(40000 + n);
  l.createdAt = "2026-12-27T10:00:00+00:00";
  l.expiresAt = "2026-12-27T10:05:00+00:00";
  l.identity = {static_cast<std::uint32_t>(1000 + n), 77, "/usr/lib/chromium/chromium"};
  return l;
}

AutomationLeaseStore store_of(std::vector<AutomationSessionLease> leases, std::uint8_t version = 3) {
  for (auto& l : leases) {
    l.formatVersion = version;
    if (version == 1) l.containment = LeaseContainment::StartupRecovery;
  }
  return AutomationLeaseStore{version, std::move(leases)};
}

struct ValidationCase {
  const char* name;
  std::function<void(AutomationLeaseStore&)> change;
  const char* message;  // nullptr: valid
};

TEST(LeaseValidation, TableOfRules) {
  const std::vector<ValidationCase> cases = {
      {"one lease", [](auto&) {}, nullptr},
      {"store version 4", [](auto& s) { s.formatVersion = 4; }, "自动化会话租约库版本不受支持"},
      {"four leases before any lease rule",
       [](auto& s) {
         s.sessions = {lease(1), lease(2), lease(3), lease(4)};
         s.sessions[0].id = "bad";
       },
       "自动化会话数量超过安全上限"},
      {"lease version differs", [](auto& s) { s.sessions[0].formatVersion = 2; }, "自动化会话租约版本不受支持"},
      {"v3 with startup-recovery",
       [](auto& s) { s.sessions[0].containment = LeaseContainment::StartupRecovery; },
       "自动化会话租约的崩溃收敛策略与版本不一致"},
      {"upper-case braced ids are UUIDs",
       [](auto& s) { s.sessions[0].id = "{00000001-1111-4111-8111-11111111111A}"; }, nullptr},
      {"id not a UUID", [](auto& s) { s.sessions[0].id = "x"; }, "自动化会话 ID 无效"},
      {"profile not a UUID", [](auto& s) { s.sessions[0].profileId = ""; }, "自动化会话环境 ID 无效"},
      {"port 1023", [](auto& s) { s.sessions[0].port = 1023; }, "自动化会话调试端口无效"},
      {"port 1024", [](auto& s) { s.sessions[0].port = 1024; }, nullptr},
      {"created not RFC 3339", [](auto& s) { s.sessions[0].createdAt = "yesterday"; }, "自动化会话创建时间无效"},
      {"expires not RFC 3339", [](auto& s) { s.sessions[0].expiresAt = ""; }, "自动化会话过期时间无效"},
      {"299 s", [](auto& s) { s.sessions[0].expiresAt = "2026-12-27T10:04:59+00:00"; }, "自动化会话时限无效"},
      {"3600 s", [](auto& s) { s.sessions[0].expiresAt = "2026-12-27T11:00:00+00:00"; }, nullptr},
      {"3600 s and 1 ns", [](auto& s) { s.sessions[0].expiresAt = "2026-12-27T11:00:00.000000001+00:00"; },
       "自动化会话时限无效"},
      {"created 4 min ahead",
       [](auto& s) {
         s.sessions[0].createdAt = "2026-12-27T10:04:00+00:00";
         s.sessions[0].expiresAt = "2026-12-27T10:10:00+00:00";
       },
       nullptr},
      {"created 6 min ahead",
       [](auto& s) {
         s.sessions[0].createdAt = "2026-12-27T10:06:00+00:00";
         s.sessions[0].expiresAt = "2026-12-27T10:12:00+00:00";
       },
       "自动化会话时限无效"},
      {"expired long ago",
       [](auto& s) {
         s.sessions[0].createdAt = "2020-01-01T00:00:00Z";
         s.sessions[0].expiresAt = "2020-01-01T00:05:00Z";
       },
       nullptr},
      {"pid 0", [](auto& s) { s.sessions[0].identity.pid = 0; }, "自动化会话进程身份无效"},
      {"creation time 0", [](auto& s) { s.sessions[0].identity.creationTime = 0; }, "自动化会话进程身份无效"},
      {"executable 32768 bytes", [](auto& s) { s.sessions[0].identity.executable = std::string(32768, 'x'); }, nullptr},
      {"executable 32769 bytes", [](auto& s) { s.sessions[0].identity.executable = std::string(32769, 'x'); },
       "自动化会话进程身份无效"},
      {"same port, other id and profile",
       [](auto& s) {
         s.sessions.push_back(lease(2));
         s.sessions[1].port = s.sessions[0].port;
       },
       "自动化会话租约包含重复 ID、环境或端口"},
      {"same profile",
       [](auto& s) {
         s.sessions.push_back(lease(2));
         s.sessions[1].profileId = s.sessions[0].profileId;
       },
       "自动化会话租约包含重复 ID、环境或端口"},
  };
  for (const auto& c : cases) {
    auto s = store_of({lease(1)});
    c.change(s);
    auto verdict = validate_automation_lease_store(s, kNow);
    if (c.message) {
      ASSERT_FALSE(verdict) << c.name;
      EXPECT_EQ(verdict.error(), c.message) << c.name;
    } else {
      EXPECT_TRUE(verdict) << c.name << ": " << (verdict ? "" : verdict.error());
    }
  }
  auto old = store_of({lease(1)}, 2);
  old.sessions[0].softwareRendering = true;
  EXPECT_EQ(validate_automation_lease_store(old, kNow).error(), "旧版自动化会话不能声明软件渲染模式");
}

TEST(LeaseParse, OptionalMembersAndStrictness) {
  const std::string v1 =
      R"({"formatVersion":1,"sessions":[{"formatVersion":1,"id":"00000001-1111-4111-8111-111111111111",)"
      R"("profileId":"00000001-2222-4222-8222-222222222222","port":40001,"createdAt":"2026-12-27T10:00:00Z",)"
      R"("expiresAt":"2026-12-27T10:05:00Z","identity":{"pid":5,"creationTime":6,"executable":"/x"}}]})";
  auto parsed = parse_automation_lease_store(v1);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->sessions[0].containment, LeaseContainment::StartupRecovery);
  EXPECT_FALSE(parsed->sessions[0].softwareRendering);
  EXPECT_TRUE(validate_automation_lease_store(*parsed, kNow));

  // The same lease claimed as version 3 with containment left out defaults to the version-1 policy.
  std::string v3 = v1;
  for (auto at = v3.find("\"formatVersion\":1"); at != std::string::npos; at = v3.find("\"formatVersion\":1"))
    v3.replace(at, 17, "\"formatVersion\":3");
  auto p3 = parse_automation_lease_store(v3);
  ASSERT_TRUE(p3);
  EXPECT_EQ(validate_automation_lease_store(*p3, kNow).error(), "自动化会话租约的崩溃收敛策略与版本不一致");

  for (std::string bad : {std::string(R"({"formatVersion":3,"sessions":[],"extra":1})"),
                          std::string(R"({"formatVersion":3,"formatVersion":3,"sessions":[]})"),
                          std::string(R"({"formatVersion":3})"),
                          std::string(R"({"formatVersion":3,"sessions":[{}]})"),
                          std::string("{")}) {
    auto p = parse_automation_lease_store(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error(), "自动化会话租约 JSON 已损坏");
  }
}

class LeaseStoreFiles : public IsolatedTest {
 protected:
  fs::path file() const { return root() / "automation-session-leases.json"; }
};

TEST_F(LeaseStoreFiles, WriteReadDeleteRoundTrip) {
  auto none = read_automation_lease_store(root());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(write_automation_lease_store(root(), {}));  // nothing to delete is success

  auto a = lease(2), b = lease(1);
  auto now_created = format_rfc3339(now_utc());
  for (auto* l : {&a, &b}) {
    l->createdAt = now_created;
    l->expiresAt = format_rfc3339(now_utc() + std::chrono::minutes(5));
  }
  ASSERT_TRUE(write_automation_lease_store(root(), {a, b}));
  std::string bytes = read_file(file());
  EXPECT_EQ(bytes.back(), '}');
  EXPECT_NE(bytes.find("\n  \"sessions\": [\n    {\n      \"formatVersion\": 3,"), std::string::npos) << bytes;
  EXPECT_LT(bytes.find(b.id), bytes.find(a.id));  // sorted by id
  EXPECT_NE(bytes.find("\"containment\": \"kill-on-host-close\""), std::string::npos);
  auto back = read_automation_lease_store(root());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (std::vector<AutomationSessionLease>{b, a}));
  auto diag = automation_lease_diagnostics(root());
  ASSERT_TRUE(diag);
  EXPECT_EQ(diag->first, 2u);
  EXPECT_EQ(diag->second, 0u);

  // An invalid set is refused before anything is written.
  auto twin = a;
  twin.id = "00000009-1111-4111-8111-111111111111";
  EXPECT_EQ(write_automation_lease_store(root(), {a, twin}).error(), "自动化会话租约包含重复 ID、环境或端口");
  EXPECT_EQ(read_file(file()), bytes);

  std::map<std::string, AutomationSessionLease> map;
  ASSERT_TRUE(write_automation_leases_from_map(root(), map));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(LeaseStoreFiles, UnsafeOrOversizedFilesAreRefused) {
  write_file(file(), std::string(65536, ' '));
  EXPECT_EQ(read_automation_lease_store(root()).error(), "自动化会话租约 JSON 已损坏");  // read, then parsed
  write_file(file(), std::string(65537, ' '));
  chmod(file().c_str(), 0);  // never opened: the size alone refuses it
  EXPECT_EQ(read_automation_lease_store(root()).error(), "自动化会话租约超过安全上限");
  fs::remove(file());

  fs::create_directory(file());
  EXPECT_EQ(read_automation_lease_store(root()).error(), "自动化会话租约不是安全的普通文件");
  fs::remove(file());

  write_file(root() / "elsewhere.json", R"({"formatVersion":3,"sessions":[]})");
  fs::create_symlink(root() / "elsewhere.json", file());
  EXPECT_EQ(read_automation_lease_store(root()).error(), "自动化会话租约不是安全的普通文件");
  fs::remove(file());

  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(read_automation_lease_store(root()).error(), "自动化会话租约不是安全的普通文件");
  fs::remove(file());

  write_file(file(), "{not json");
  EXPECT_EQ(automation_lease_diagnostics(root()).error(), "自动化会话租约 JSON 已损坏");
  ASSERT_TRUE(quarantine_automation_lease_store(root()));
  EXPECT_FALSE(fs::exists(file()));
  auto count = scan_quarantined_automation_leases(root());
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 1u);
}

TEST_F(LeaseStoreFiles, QuarantineNames) {
  const std::string prefix = "automation-session-leases.invalid-";
  const std::string good = "0a1b2c3d-1111-4111-8111-111111111111";
  struct Case {
    std::string name;
    const char* message;  // nullptr: counted
  };
  const std::vector<Case> cases = {
      {prefix + good + ".json", nullptr},
      {prefix + "0A1B2C3D-1111-4111-8111-111111111111.json", "自动化会话租约现场 ID 不是规范 UUID"},
      {prefix + "0a1b2c3d111141118111111111111111.json", "自动化会话租约现场 ID 不是规范 UUID"},
      {prefix + ".json", "自动化会话租约现场 ID 无效"},
      {prefix + "json", "自动化会话租约现场名称无效"},
      {prefix + "zzzz.json", "自动化会话租约现场 ID 无效"},
      {prefix + good + ".txt", "自动化会话租约现场名称无效"},
      {"automation-session-leases.json.bak", nullptr},  // not a quarantined copy: skipped
  };
  for (const auto& c : cases) {
    fs::path dir = root() / "ws";
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_file(dir / c.name, "x");
    write_file(dir / "unrelated.txt", "y");
    auto count = scan_quarantined_automation_leases(dir);
    if (c.message) {
      ASSERT_FALSE(count) << c.name;
      EXPECT_EQ(count.error(), c.message) << c.name;
    } else {
      ASSERT_TRUE(count) << c.name << ": " << count.error();
      EXPECT_EQ(*count, c.name.starts_with(prefix) ? 1u : 0u) << c.name;
    }
  }
  fs::path dir = root() / "ws";
  fs::remove_all(dir);
  fs::create_directories(dir / (prefix + good + ".json"));
  EXPECT_EQ(scan_quarantined_automation_leases(dir).error(), "自动化会话租约现场不是安全的普通文件");

  fs::remove_all(dir);
  fs::create_directories(dir);
  for (int i = 0; i < 65; ++i) write_file(dir / (prefix + new_uuid_v4() + ".json"), "x");
  EXPECT_EQ(scan_quarantined_automation_leases(dir).error(), "自动化会话租约现场超过 64 个安全上限");
}

}  // namespace
}  // namespace dovevid::automation_sessions

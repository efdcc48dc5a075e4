/*
 * Tests lease bindings from building through proof checking to both JSON readers. Two helpers
 * supply a fixed identity and a fixed launch with an authenticated SOCKS5 proxy and a debugging
 * port; the tests change one thing at a time and look at whether the result is still accepted.
 * Exact error texts are compared in places, so rewording a message breaks these tests.
 */
#include "browser/lease_binding.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/text.hpp"

namespace dovevid::browser {
namespace {

// The creation time needs more than 32 bits, so a narrowing of that field would show up in the
// round trip.
ProcessIdentity id() { return {4242, 0x1234000000ABCDULL, "/usr/lib/chromium/chromium"}; }

// No managed proxy is set, so tests that need one attach it themselves.
LaunchIsolationBinding launch() {
  LaunchIsolationBinding b;
  b.dataDirectory = "/home/u/.local/share/dovevid/profiles/p";
  b.proxyMode = "socks5";
  b.proxyRouteSha256 = proxy_route_digest("socks5", "h", 1080, true);
  b.authenticatedProxy = true;
  b.debuggingPort = 9222;
  return b;
}

TEST(LeaseBinding, ProofBindsTheIdentity) {
  auto built = build_runtime_lease_binding(id(), launch());
  EXPECT_EQ(built.formatVersion, 3);
  EXPECT_TRUE(verify_lease_binding_proof(id(), built));
  auto other_pid = id();
  other_pid.pid += 1;
  EXPECT_EQ(verify_lease_binding_proof(other_pid, built).error(), kLeaseProofInvalid);
  auto other_time = id();
  other_time.creationTime += 1;
  EXPECT_FALSE(verify_lease_binding_proof(other_time, built));
  auto upper = id();
  // Only the letter case differs, and the proof folds ASCII case, so this identity still verifies.
  upper.executable = "/USR/lib/chromium/chromium";
  EXPECT_TRUE(verify_lease_binding_proof(upper, built));

  // Each change breaks one rule. Version 2 keeps a valid shape and fails only on the proof, while
  // version 4, the upper-case mode, port 0 and the pool flag without digests fail the earlier
  // checks. The lowered proof is still valid hex but differs from the upper-case digest.
  for (auto change : std::vector<std::function<void(BrowserRuntimeLeaseBinding&)>>{
           [](auto& b) { b.formatVersion = 2; }, [](auto& b) { b.formatVersion = 4; },
           [](auto& b) { b.proxyMode = "SOCKS5"; }, [](auto& b) { b.debuggingPort = 0; },
           [](auto& b) { b.proofSha256 = dovevid::ascii_lower(b.proofSha256); },
           [](auto& b) { b.managedProxyPool = true; }}) {
    auto b = built;
    change(b);
    EXPECT_FALSE(verify_lease_binding_proof(id(), b));
  }
}

TEST(LeaseBinding, VersionsDifferAndJsonRoundTrips) {
  auto b = build_runtime_lease_binding(id(), launch());
  std::set<std::string> proofs;
  // The fields stay the same, so three distinct proofs show that the version alone changes the
  // result.
  for (std::uint8_t v : {1, 2, 3}) {
    b.formatVersion = v;
    proofs.insert(runtime_lease_binding_proof(id(), b));
  }
  EXPECT_EQ(proofs.size(), 3u);
  b = build_runtime_lease_binding(id(), launch());
  Json j = to_json(b);
  EXPECT_EQ(j.size(), 10u);
  EXPECT_TRUE(j["managedProxyIdSha256"].is_null());
  auto back = runtime_lease_binding_from_json(j, "bad");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
  j["extra"] = 1;
  EXPECT_EQ(runtime_lease_binding_from_json(j, "bad").error(), "bad");
}

TEST(LeaseBinding, ManagedProxyAttachesOnce) {
  std::optional<LaunchIsolationBinding> binding = launch();
  IpAddress exit = *parse_ip_address("203.0.113.7");
  // Two spaces trim to nothing. The failed call must leave the binding untouched, or the next
  // attachment would be refused.
  EXPECT_EQ(attach_managed_proxy_binding(binding, "  ", exit).error(), "受管浏览器代理出口绑定状态无效");
  EXPECT_TRUE(attach_managed_proxy_binding(binding, "P1", exit));
  // Even the same id and exit are refused the second time, because the pool flag is already set.
  EXPECT_EQ(attach_managed_proxy_binding(binding, "P1", exit).error(), "受管浏览器代理出口绑定状态无效");
  auto built = build_runtime_lease_binding(id(), *binding);
  EXPECT_TRUE(verify_lease_binding_proof(id(), built));
  std::optional<LaunchIsolationBinding> none;
  EXPECT_EQ(attach_managed_proxy_binding(none, "P1", exit).error(), "受管浏览器缺少启动时隔离绑定");
}

TEST(LeaseBinding, RecordReaderForms) {
  auto b = build_runtime_lease_binding(id(), launch());
  Json object = to_json(b);
  EXPECT_EQ(read_runtime_lease_binding_record(object).value(), b);
  Json array = Json::array();
  // Relies on the object iterating in the order to_json wrote it; sorted keys would put values in
  // the wrong positions.
  for (auto it = object.begin(); it != object.end(); ++it) array.push_back(it.value());
  EXPECT_EQ(read_runtime_lease_binding_record(array).value(), b);
  // Optional members may be left out of the object form; a null flag is refused.
  Json sparse = object;
  sparse.erase("managedProxyPool");
  sparse.erase("managedProxyIdSha256");
  // The port is declared as required but with an optional type, and a missing key is expected to
  // read as no port.
  sparse.erase("debuggingPort");
  auto read = read_runtime_lease_binding_record(sparse);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->debuggingPort);
  Json null_flag = object;
  // The default covers a missing key only, not a null.
  null_flag["managedProxyPool"] = nullptr;
  EXPECT_FALSE(read_runtime_lease_binding_record(null_flag));
  Json unknown = object;
  unknown["extra"] = 1;
  EXPECT_FALSE(read_runtime_lease_binding_record(unknown));
  Json short_array = Json::array({3, "A", "B"});
  auto cut = read_runtime_lease_binding_record(short_array);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "invalid length 3, expected struct BrowserRuntimeLeaseBinding with 10 elements");
  Json big_version = object;
  // 256 is one above the largest 8-bit value.
  big_version["formatVersion"] = 256;
  EXPECT_FALSE(read_runtime_lease_binding_record(big_version));

  EXPECT_EQ(read_process_identity_record(Json::array({7, 9, "/x/chromium"})).value(),
            (ProcessIdentity{7, 9, "/x/chromium"}));
  EXPECT_EQ(read_process_identity_record(to_json(id())).value(), id());
  // 4294967296 is 2^32, one more than a 32-bit pid can hold; the next case lacks the executable.
  EXPECT_FALSE(read_process_identity_record(Json::parse(R"({"pid":4294967296,"creationTime":1,"executable":"x"})")));
  EXPECT_FALSE(read_process_identity_record(Json::parse(R"({"pid":1,"creationTime":1})")));
}

}  // namespace
}  // namespace dovevid::browser

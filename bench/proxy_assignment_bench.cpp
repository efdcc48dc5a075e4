// Proxy-pool planning against a bare parse of the documents it reads: plan_proxy_assignments for 50 targets
// over 5,000 profiles and 1,000 proxies, and the profiles-from-proxies planner over 1,000 proxies, each timed
// with the strict readers of profiles.json and proxies.json included, beside a plain JSON parse of the same
// two texts. With a Secret Service on the session bus (run under src/platform/linux/with_keyring.sh), also the
// credential-ready set of 1,000 authenticated proxies, one keyring lookup each.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "profiles/profile_record.hpp"
#include "proxies/proxy_credentials.hpp"
#include "proxies/proxy_record.hpp"
#include "proxies/proxy_store.hpp"
#include "proxy_assignment/engine.hpp"
#include "proxy_assignment/from_proxies.hpp"

using namespace dovevid;
using namespace dovevid::proxy_assignment;

namespace {

// Builds one synthetic data set and times the assignment planners on it. The two JSON texts are
// generated once, on first use, and shared by the bare parse and both planners, which read them
// again on each iteration so that parsing stays part of the cost. A fixed clock replaces the proxy
// code's own, set thirty minutes after the last check time of the generated proxies, so results do
// not depend on the day of the run. The credential benchmark skips those texts and works on an
// in-memory pool marked as authenticated.
UtcTime bench_clock() { return *parse_rfc3339("2025-03-01T08:00:00Z"); }

std::vector<proxies::ProxyRecord> pool(std::size_t n, bool authenticated = false) {
  std::vector<proxies::ProxyRecord> out;
  for (std::size_t i = 0; i < n; ++i) {
    proxies::ProxyRecord r;
    r.id = fmt::format("proxy-{:05}", i);
    r.name = fmt::format("线路 {:04}", i);
    r.provider = "港线";
    r.proxy_mode = "http";
    r.host = fmt::format("proxy-{}.example.invalid", i);
    r.port = 8080;
    r.has_authentication = authenticated;
    r.assignment_limit = 5;
    r.status = "online";
    r.exit_ip = fmt::format("203.0.{}.{}", i / 250, i % 250 + 1);
    r.confirmed_exit_ip = r.exit_ip;
    r.country = "香港";
    // Latencies run from 20 to 319 ms and then repeat.
    r.latency_ms = 20 + i % 300;
    r.last_checked_at = "2025-03-01T07:30:00+00:00";
    r.last_check_transport = authenticated ? "browser-loopback-gateway-v1" : "upstream-direct-v1";
    r.created_at = "2025-02-01T00:00:00+00:00";
    r.updated_at = "2025-03-01T07:30:00+00:00";
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<profiles::BrowserProfile> profiles_list(std::size_t n, std::size_t bound_proxies) {
  std::vector<profiles::BrowserProfile> out;
  for (std::size_t i = 0; i < n; ++i) {
    profiles::BrowserProfile p;
    p.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
    p.name = fmt::format("环境 {:05}", i);
    p.group = "默认分组";
    p.color = "#3366CC";
    p.locale = "zh-CN";
    p.startUrl = "https://example.com/";
    p.createdAt = "2025-03-01T08:15:30+00:00";
    p.updatedAt = p.createdAt;
    // The first 50 profiles stay without a proxy, since they are the targets to fill. With 400
    // bound proxies, profile 50 gets proxy-00050 and profile 400 gets proxy-00000, so the other
    // 4950 profiles put 12 or 13 on each, above the limit of 5 set in pool(). Proxies 400 to 999
    // carry none.
    if (i >= 50 && bound_proxies > 0) {
      p.proxyId = fmt::format("proxy-{:05}", i % bound_proxies);
      p.proxyMode = "http";
      p.proxyHost = "proxy.example.invalid";
      p.proxyPort = 8080;
    }
    out.push_back(std::move(p));
  }
  return out;
}

struct Documents {
  std::string profiles;
  std::string proxies;
};

const Documents& documents() {
  static const Documents docs = [] {
    // Set before anything is serialised, and still in force when the planners parse the texts
    // later.
    proxies::set_proxy_clock_for_tests(&bench_clock);
    Documents d;
    d.profiles = *profiles::write_profile_list_compact(profiles_list(5000, 400));
    d.proxies = *proxies::serialize_proxy_records(pool(1000));
    return d;
  }();
  return docs;
}

// The format must match the ids in profiles_list(), and the count must not exceed the 50 profiles
// left unbound there; otherwise the plan could not pair each target.
std::vector<std::string> targets() {
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(fmt::format("00000000-0000-4000-8000-{:012}", i));
  return ids;
}

void BM_BareParse(benchmark::State& state) {
  const auto& d = documents();
  for (auto _ : state) {
    auto a = nlohmann::json::parse(d.profiles);
    auto b = nlohmann::json::parse(d.proxies);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

void BM_PlanProxyAssignments(benchmark::State& state) {
  const auto& d = documents();
  const auto ids = targets();
  for (auto _ : state) {
    auto list = profiles::read_profile_list(d.profiles);
    auto proxy_list = proxies::parse_proxy_records(d.proxies);
    // Marks all proxies as ready by hand, so that no keyring lookup enters the planning time.
    CredentialReadySet ready;
    for (const auto& r : *proxy_list) ready.insert(r.id);
    auto plan = plan_proxy_assignments(*list, *proxy_list, ready, ids, "0b9a3c5e-8f61-4d2a-9c77-1e2f3a4b5c6d",
                                       {ProxyAssignmentMode::FillUnassigned, ProxyAssignmentPolicy::UniqueConfirmedExit});
    // Guards the measurement: a plan with fewer than 50 pairs would be timing a different and
    // probably shorter job, so it is reported as an error.
    if (!plan || plan->pairs.size() != 50) state.SkipWithError("the plan did not pair every target");
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanProxyAssignments)->Unit(benchmark::kMillisecond);

void BM_PlanProfilesFromProxies(benchmark::State& state) {
  const auto& d = documents();
  for (auto _ : state) {
    auto list = profiles::read_profile_list(d.profiles);
    auto proxy_list = proxies::parse_proxy_records(d.proxies);
    CredentialReadiness readiness;
    // This planner takes a map from proxy id to a flag, where the other one takes a set of ready
    // ids.
    for (const auto& r : *proxy_list) readiness[r.id] = true;
    auto plan = plan_profiles_from_proxies(*list, *proxy_list, readiness, "0b9a3c5e-8f61-4d2a-9c77-1e2f3a4b5c6d");
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanProfilesFromProxies)->Unit(benchmark::kMillisecond);

// One keyring lookup per authenticated proxy: the cost every preview pays for a large authenticated pool.
void BM_CredentialReadySet(benchmark::State& state) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) {
    state.SkipWithError("no session bus: run under src/platform/linux/with_keyring.sh");
    return;
  }
  // Built outside the loop, so the timing holds the candidate lookup alone.
  const auto list = pool(1000, true);
  for (auto _ : state) {
    auto ready = proxy_assignment_candidates(list);
    benchmark::DoNotOptimize(ready);
  }
}
// A single iteration, as one pass already covers 1,000 proxies.
BENCHMARK(BM_CredentialReadySet)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

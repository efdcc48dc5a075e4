// One local API request's authentication and admission for a persistent client in a store of 20, on 32
// threads, against a bare read and parse of the same api-clients.json; and the legacy-token path against a
// bare fstatat of the absent policy file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api_access/authentication.hpp"
#include "api_access/policy.hpp"
#include "api_clients/fixtures.hpp"
#include "api_clients/request_gate.hpp"
#include "api_clients/store.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "cloud_account/account_workspace.hpp"
#include "command/app_context.hpp"

namespace fs = std::filesystem;
using namespace dovevid;

namespace {

// Four timed loops share one temporary workspace, which the first call to setup() fills with
// twenty saved clients. The client loop turns a secret into a principal and hands that principal
// to the admission check, whose runtime comes from the same AppContext on all threads. The two
// bare loops go to files in that workspace directly and serve as the reference.
struct Setup {
  fs::path workspace;
  std::vector<std::string> secrets;
  command::AppContext app;
};

// The function-local static lets the first of the 32 threads build the data while the others wait.
// The object is never deleted, so references to it hold until the process ends.
Setup& setup() {
  static Setup* s = [] {
    std::string pattern = (fs::temp_directory_path() / "dovevid-bench-api-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    fs::path home = made ? made : "/tmp/dovevid-bench-api";
    // The environment is changed before resolve_workspace_dir() runs, so the workspace is looked
    // up with the temporary home in place.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    auto* out = new Setup;
    out->workspace = *cloud_account::resolve_workspace_dir();
    fs::create_directories(out->workspace);
    std::vector<api_clients::ApiClientRecord> records;
    const std::string now = format_rfc3339(now_utc());
    for (int k = 0; k < 20; ++k) {
      // The number at the end keeps the secrets distinct, because the letter before it repeats
      // after six: k = 1 and k = 7 both give 'b', followed by 1 and 7.
      out->secrets.push_back("qvc_" + std::string(63, 'a') + static_cast<char>('a' + k % 6) + std::to_string(k));
      records.push_back(api_clients::fixture_client("bench " + std::to_string(k), {"read"}, true, {}, 120, 16,
                                                    out->secrets.back(), now));
    }
    auto saved = api_clients::save_api_client_store(out->workspace, api_clients::new_api_client_store(records));
    if (!saved) abort();
    return out;
  }();
  return *s;
}

void BM_AuthenticateAndAdmitClient(benchmark::State& state) {
  Setup& s = setup();
  auto& runtime = s.app.state<api_clients::ApiClientState>().runtime;
  // With 20 secrets, threads 20 to 31 wrap round to secrets 0 to 11, so those twelve clients are
  // each used by two threads.
  const std::string& secret = s.secrets[static_cast<std::size_t>(state.thread_index()) % s.secrets.size()];
  for (auto _ : state) {
    auto outcome = api_access::authenticate_api_request(s.app, secret, "", "read");
    if (outcome.kind != api_access::ApiAuthKind::Principal) state.SkipWithError("not authenticated");
    auto admission = api_clients::admit_persistent_client_request(runtime, *outcome.principal);
    benchmark::DoNotOptimize(admission.kind);
  }
}

void BM_BareReadParseClients(benchmark::State& state) {
  Setup& s = setup();
  const fs::path path = s.workspace / "api-clients.json";
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The buffer is allocated and zeroed inside the loop, so that cost is part of the result. The
    // resize then cuts it to the bytes that arrived, or to nothing if the read fails.
    std::string bytes(131072, '\0');
    ssize_t n = read(fd, bytes.data(), bytes.size());
    close(fd);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    auto value = nlohmann::ordered_json::parse(bytes, nullptr, false);
    benchmark::DoNotOptimize(value);
  }
}

void BM_LegacyToken(benchmark::State& state) {
  Setup& s = setup();
  const std::string legacy = "legacy-bearer-token-of-the-local-api";
  for (auto _ : state) {
    auto outcome = api_access::authenticate_api_request(s.app, legacy, legacy, "read");
    if (outcome.kind != api_access::ApiAuthKind::Principal) state.SkipWithError("legacy refused");
  }
}

void BM_BareFstatatAbsentPolicy(benchmark::State& state) {
  Setup& s = setup();
  const fs::path path = s.workspace / std::string(api_access::kPolicyFileName);
  for (auto _ : state) {
    struct stat st {};
    benchmark::DoNotOptimize(fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW));
  }
}

}  // namespace

// Both run on 32 threads with wall-clock timing, so their figures can be compared directly.
BENCHMARK(BM_AuthenticateAndAdmitClient)->Threads(32)->UseRealTime();
BENCHMARK(BM_BareReadParseClients)->Threads(32)->UseRealTime();
BENCHMARK(BM_LegacyToken);
BENCHMARK(BM_BareFstatatAbsentPolicy);
BENCHMARK_MAIN();

// The benchmark's server: the real listener, router and authenticator with a token of this run alone, over a
// temporary data root (HOME and the XDG folders point into one), optionally holding N stored profiles. Only
// the server-wide request window is raised, so the run measures the route rather than 429 answers. Prints
// one JSON line with the endpoint and the token, and stops when its standard input ends.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cloud_account/account_workspace.hpp"
#include "command/app_context.hpp"
#include "local_api/state.hpp"
#include "profiles/profile_store.hpp"

int main(int argc, char** argv) {
  using namespace dovevid;
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (count > 0) {
    auto workspace = cloud_account::resolve_workspace_dir();
    if (!workspace) {
      std::fprintf(stderr, "%s\n", workspace.error().c_str());
      return 1;
    }
    std::vector<profiles::BrowserProfile> list;
    for (long i = 0; i < count; ++i) {
      profiles::BrowserProfile p;
      p.id = "bench-" + std::to_string(i);
      p.name = "环境 " + std::to_string(i);
      p.group = i % 2 ? "默认分组" : "测试";
      p.tags = {"t" + std::to_string(i % 7)};
      p.color = "#3366CC";
      p.locale = "zh-CN";
      p.startUrl = "https://example.com/";
      p.createdAt = "2025-03-01T08:15:30+00:00";
      p.updatedAt = "2025-03-01T08:15:30.123+00:00";
      list.push_back(std::move(p));
    }
    if (auto written = profiles::write_profile_store(*workspace, list); !written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
  }
  command::AppContext app;
  local_api::start_local_api(app, true);
  local_api::LocalApiShared& state = *app.state<local_api::LocalApiState>().shared;
  state.requests_per_minute = 100'000'000;
  std::string endpoint, token;
  if (auto runtime = state.runtime.lock(""); runtime && (*runtime)->enabled) endpoint = (*runtime)->endpoint;
  if (auto held = state.token.lock(""); held) token = **held;
  if (endpoint.empty()) {
    std::fprintf(stderr, "local API did not start\n");
    return 1;
  }
  std::cout << nlohmann::json{{"endpoint", endpoint}, {"token", token}}.dump() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  local_api::stop_local_api(state, "bench over");
  return 0;
}

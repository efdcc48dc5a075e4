// Tests only: runs the real listener, router and authenticator with a token of this run alone, prints one
// JSON line with the endpoint and the token, and stops when its standard input ends.
#include <cstdio>
#include <iostream>
#include <string>

#include "command/app_context.hpp"
#include "local_api/state.hpp"

int main() {
  using namespace dovevid;
  command::AppContext app;
  local_api::start_local_api(app, true);
  local_api::LocalApiShared& state = *app.state<local_api::LocalApiState>().shared;
  std::string endpoint, token;
  {
    auto runtime = state.runtime.lock("");
    if (!runtime || !(*runtime)->enabled) {
      std::fprintf(stderr, "local API did not start: %s\n",
                   runtime ? (*runtime)->last_error.value_or("").c_str() : "runtime lock poisoned");
      return 1;
    }
    endpoint = (*runtime)->endpoint;
  }
  if (auto held = state.token.lock(""); held) token = **held;
  const nlohmann::json line{{"endpoint", endpoint}, {"token", token}};
  std::cout << line.dump() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  local_api::stop_local_api(state, "test over");
  return 0;
}

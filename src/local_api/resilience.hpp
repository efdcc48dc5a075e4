#pragma once
// Fault-injection self-tests of the server's poisonable state: each breaks one lock of a private fixture
// state (never the application's own), calls the production operation under test and reads back what it left:
// the worker and listener stops, the runtime's fail-closed stops, the start-up commit and failure record, and
// the token rotation.
#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "local_api/state.hpp"

namespace dovevid::local_api {

// True when the compact report text names no fixture value and no loopback address.
bool report_omits_private_inputs(const Result<std::string>& serialized);

// Each gives its published report (fields in order) or the test's failure message.
Result<Json> run_local_api_worker_resilience_test();
Result<Json> run_local_api_runtime_resilience_test();
Result<Json> run_local_api_startup_resilience_test();
Result<Json> run_local_api_token_rotation_resilience_test();

}  // namespace dovevid::local_api

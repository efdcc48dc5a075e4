/*
 * Runs the four built-in resilience self-tests of the local API and pins down the exact shape of
 * their reports. A table pairs each self-test function with its check names; one loop runs it,
 * compares the report's keys in order and expects every check to be true. The second test feeds
 * small texts to the check that keeps private inputs out of such reports.
 */
#include "local_api/resilience.hpp"

#include <gtest/gtest.h>

namespace dovevid::local_api {
namespace {

// Keeps the report's own iteration order, so comparing the result with a list also tests the order
// of the keys.
std::vector<std::string> keys_of(const Json& report) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  return keys;
}

TEST(LocalApiResilience, EveryFaultFailsClosedAndRecovers) {
  struct Row {
    const char* name;
    Result<Json> (*test)();
    std::vector<std::string> checks;
  };
  const Row rows[] = {
      {"worker", &run_local_api_worker_resilience_test,
       {"rejectedWorkerKeptListenerEnabled", "rejectedWorkerFailureVisible", "rejectedWorkerReleasedPermit",
        "poisonedRuntimeWorkerFailureStoppedListener", "poisonedRuntimeWorkerFailureRecovered",
        "listenerFailureStoppedService", "listenerFailureClearedEndpoint", "listenerFailureRecoveredPoisonedRuntime"}},
      {"runtime", &run_local_api_runtime_resilience_test,
       {"tokenFailureRequestedListenerStop", "tokenFailureDisabledRuntime", "tokenFailureVisible",
        "poisonedTokenPreserved", "rateFailureRequestedListenerStop", "rateFailureDisabledRuntime",
        "rateFailureVisible", "poisonedRateWindowPreserved", "poisonedRuntimeRecovered", "idleListenerStopBounded"}},
      {"startup", &run_local_api_startup_resilience_test,
       {"poisonedTokenLockRecovered", "poisonedRuntimeLockRecovered", "successfulStartupPreservedRateWindow",
        "startupTokenCommitted", "startupRuntimeCommitted", "poisonedRateLockRejectedBeforeCommit",
        "poisonedRateLockPreservedToken", "poisonedRateLockPreservedRuntime", "failureStateRecoveredPoisonedLocks",
        "failureStateVisible"}},
      {"token rotation", &run_local_api_token_rotation_resilience_test,
       {"persistenceFailurePreservedLiveToken", "persistenceFailurePreservedRateWindow", "poisonedTokenLockRecovered",
        "successfulRotationPreservedRateWindow", "poisonedRateLockRejectedBeforePersistence",
        "poisonedSessionLockRecovered", "rotatedTokenCommitted"}},
  };
  for (const Row& row : rows) {
    auto report = row.test();
    ASSERT_TRUE(report) << row.name << ": " << report.error();
    // Each report starts with appVersion and ends with privateInputsOmitted and durationMs, with
    // the row's checks in between. A self-test that gains, loses or moves a check fails here until
    // its row is changed.
    std::vector<std::string> expected{"appVersion"};
    expected.insert(expected.end(), row.checks.begin(), row.checks.end());
    expected.push_back("privateInputsOmitted");
    expected.push_back("durationMs");
    EXPECT_EQ(keys_of(*report), expected) << row.name;
    for (const std::string& check : row.checks) EXPECT_EQ((*report)[check], true) << row.name << " " << check;
    EXPECT_EQ((*report)["privateInputsOmitted"], true) << row.name;
  }
}

// An endpoint or a token value makes a text fail, and so does a failed Result: when the report
// could not be serialised, the answer is false.
TEST(LocalApiResilience, PrivacyCheck) {
  EXPECT_TRUE(report_omits_private_inputs(std::string(R"({"appVersion":"11.0.28"})")));
  EXPECT_FALSE(report_omits_private_inputs(std::string(R"({"endpoint":"http://127.0.0.1:60011"})")));
  EXPECT_FALSE(report_omits_private_inputs(std::string(R"({"token":"fixture-live-token"})")));
  EXPECT_FALSE(report_omits_private_inputs(Result<std::string>(fail("not serialisable"))));
}

}  // namespace
}  // namespace dovevid::local_api

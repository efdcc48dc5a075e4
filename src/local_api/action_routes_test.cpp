// Launch and stop routes over a real listener and real Chromium (the Edge role) on a desktop of its own:
// the checks before the lock in their order, the revision condition, the idempotency receipts with their
// replays and refusals, and the audit records the caller leaves.
#include "local_api/action_routes.hpp"

#include <gtest/gtest.h>

#include "api_access/sessions.hpp"
#include "base/digest.hpp"
#include "base/uuid.hpp"
#include "operation_history/receipts.hpp"
#include "cloud_account/account_workspace.hpp"
#include "local_api/commands.hpp"
#include "local_api/state.hpp"
#include "operation_history/tasks.hpp"
#include "platform/loopback_socket.hpp"
#include "profiles/profile_runtime.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "profiles/test_profiles.hpp"
#include "support/test_env.hpp"

namespace dovevid::local_api {
namespace {

namespace pf = dovevid::platform;
using nlohmann::json;
using namespace std::chrono_literals;

// Status 0 means that no usable answer arrived, so any expected status fails against it.
struct Reply {
  int status = 0;
  std::string head;
  json body;
};

profiles::BrowserProfile profile(std::string id, std::string name = "环境") {
  profiles::BrowserProfile p = profiles::test::sample_profile(std::move(id), std::move(name));
  p.locale = "en-US";
  return p;
}

// Each test talks to the listener through post and then looks at the runtime, the history or the
// audit file directly, so an answer is checked against what really happened.
class LocalApiActionTest : public dovevid::testing::IsolatedTest {
 protected:
  // The runtime services are installed before the listener starts, so a request finds them ready.
  // The endpoint and token are read from the shared state afterwards, since the start call returns
  // nothing that is checked.
  void SetUp() override {
    cloud_account::reset_account_selection_for_tests();
    ws_ = *cloud_account::resolve_workspace_dir();
    profiles::install_profile_runtime_services();
    start_local_api(app_, true);
    auto runtime = shared().runtime.lock("");
    ASSERT_TRUE(runtime);
    // A listener that did not start fails the test here with its own error text, instead of as a
    // refused connection later.
    ASSERT_TRUE((*runtime)->enabled) << (*runtime)->last_error.value_or("");
    address_ = *pf::parse_socket_address((*runtime)->endpoint.substr(7));
    // Copied out, so that requests do not depend on holding the token's lock.
    token_ = **shared().token.lock("");
  }
  // The listener stops first, so no request can launch another profile while the running ones are
  // being closed.
  void TearDown() override {
    stop_local_api(shared(), "test over");
    auto run = runtime().running.lock_even_if_poisoned();
    // A failed stop is ignored so that the remaining browsers are still asked to close.
    for (auto& [id, entry] : *run) (void)entry->stop_gracefully();
    run->clear();
    cloud_account::reset_account_selection_for_tests();
  }
  LocalApiShared& shared() { return *app_.state<LocalApiState>().shared; }
  profiles::RuntimeState& runtime() { return app_.state<profiles::RuntimeState>(); }
  // A snapshot that cannot be taken counts as not running.
  bool running(const std::string& id) {
    auto snapshot = runtime().snapshot_running_profile_ids();
    return snapshot && snapshot->contains(id);
  }

  // Opens a new connection for each request and reads until the server closes it, so no response
  // length has to be worked out.
  Reply send(const std::string& raw) {
    auto socket = pf::connect_tcp(address_, 2s);
    EXPECT_TRUE(socket);
    // The failed expectation is already recorded; the empty reply lets the caller go on without
    // using a missing socket.
    if (!socket) return {};
    (void)pf::write_all(socket->get(),
                        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()),
                        pf::Clock::now() + 5s, -1);
    std::string all;
    std::uint8_t buffer[4096];
    while (true) {
      // A bulk run of real browsers answers only when every target is done.
      auto got = pf::read_some(socket->get(), buffer, pf::Clock::now() + 120s, -1);
      // A read error or the deadline also ends the loop, and whatever has arrived is then parsed.
      if (!got || *got == 0) break;
      all.append(reinterpret_cast<char*>(buffer), *got);
    }
    Reply reply;
    // "HTTP/1.1 200" is 12 characters: the status starts at index 9 and takes three. Anything
    // shorter has no status to read.
    if (all.size() < 12) return reply;
    reply.status = std::stoi(all.substr(9, 3));
    const std::size_t blank = all.find("\r\n\r\n");
    reply.head = all.substr(0, blank);
    // Exceptions are switched off, so a body that is not JSON gives a discarded value instead of
    // ending the test with a throw.
    reply.body = json::parse(all.substr(blank + 4), nullptr, false);
    return reply;
  }
  // The extra text is put in as raw header lines, so each must end with its own CRLF. An empty
  // token means the fixture's token; tests pass a session's token to act as another caller.
  Reply post(const std::string& target, std::string extra = "", std::string body = "", std::string token = "") {
    std::string raw = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      (token.empty() ? token_ : token) + "\r\n" + extra;
    // Sent only with a body, which lets the single-profile routes see a request that has none.
    if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return send(raw + "\r\n" + body);
  }
  // Asks the API itself, so a test sends back the revision a client would have seen. It has to be
  // called again after a launch, because the launch can move the revision.
  std::string revision_of(const std::string& id) {
    std::string raw = "GET /v2/profiles/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                      "\r\n\r\n";
    return send(raw).body["profile"].value("profileRevision", std::string());
  }
  // Reads the whole log again on each call; the tests search it for pieces of text rather than
  // whole records.
  std::string audit_text() { return dovevid::testing::read_file(ws_ / "operations.jsonl"); }

  command::AppContext app_;
  std::filesystem::path ws_;
  std::string token_;
  pf::SocketAddress address_;
};

TEST_F(LocalApiActionTest, ChecksBeforeTheLockComeInTheirOrder) {
  ASSERT_TRUE(profiles::write_profile_store(ws_, {profile("p1")}));
  const std::string rev(64, 'a');
  struct Row {
    const char* name;
    std::string target, extra, body;
    int status;
    std::string error;
  };
  // Several rows break two rules at once, and the expected error shows which is checked first:
  // "p.1/rename" has a bad id and a bad action, and the id wins. The last three rows pass the
  // checks on form and are refused under the lock. The "nobody/stop/" row also shows that a
  // trailing slash is accepted.
  const Row rows[] = {
      {"a body, even on an unknown path", "/v1/profiles/p1/rename", "", "{}", 400, "request body is not allowed"},
      {"empty segment", "/v1/profiles//p1/launch", "", "", 404, "not found"},
      {"five segments", "/v1/profiles/p1/launch/now", "", "", 404, "not found"},
      {"action case", "/v1/profiles/p1/Launch", "", "", 404, "not found"},
      {"the id before the action", "/v1/profiles/p.1/rename", "", "", 400, "invalid profile id"},
      {"upper-case revision", "/v1/profiles/p1/launch", "If-Profile-Revision: " + std::string(64, 'A') + "\r\n", "",
       400, "invalid profile revision"},
      {"63 digits", "/v1/profiles/p1/launch", "If-Profile-Revision: " + rev.substr(1) + "\r\n", "", 400,
       "invalid profile revision"},
      {"7-byte key", "/v1/profiles/p1/launch", "Idempotency-Key: abcdefg\r\n", "", 400, "invalid Idempotency-Key"},
      {"key with a slash", "/v1/profiles/p1/launch", "Idempotency-Key: abcd/efgh\r\n", "", 400,
       "invalid Idempotency-Key"},
      {"unknown profile", "/v1/profiles/nobody/stop/", "", "", 403, "session is not authorized for this profile group"},
      {"stale revision", "/v1/profiles/p1/launch", "If-Profile-Revision: " + rev + "\r\n", "", 412,
       "profile revision changed"},
      {"stale revision with a new key", "/v1/profiles/p1/launch",
       "If-Profile-Revision: " + rev + "\r\nIdempotency-Key: stale-key-1\r\n", "", 412, "profile revision changed"},
  };
  // The rows share one server and one store, so a row that acted by mistake would show up in the
  // check after the loop.
  for (const Row& row : rows) {
    Reply reply = post(row.target, row.extra, row.body);
    EXPECT_EQ(reply.status, row.status) << row.name << "\n" << reply.head;
    EXPECT_EQ(reply.body.value("error", std::string()), row.error) << row.name;
  }
  EXPECT_FALSE(running("p1"));
  // The stale key stored nothing: used with the current revision it acts.
  Reply fresh = post("/v1/profiles/p1/launch", "If-Profile-Revision: " + revision_of("p1") +
                                                   "\r\nIdempotency-Key: stale-key-1\r\n");
  // Had the 412 above kept a receipt for this key, the different revision would now make it an
  // idempotency_conflict.
  EXPECT_EQ(fresh.status, 200) << fresh.body.dump();
  EXPECT_TRUE(running("p1"));

  // A restricted session sees another group's profile as unknown.
  auto session = api_access::create_api_session(app_, app_.state<api_access::ApiAccessState>(),
                                                api_access::ApiSessionInput{"s", {"profile-run"}, 10, 50, false, {"g"}});
  ASSERT_TRUE(session) << session.error();
  // The same text as for "nobody" above, so the caller cannot learn that p1 exists.
  EXPECT_EQ(post("/v1/profiles/p1/stop", "", "", session->token).body["error"],
            "session is not authorized for this profile group");
  // The group check comes before the action, so the refused stop left the browser alone.
  EXPECT_TRUE(running("p1"));
}

TEST_F(LocalApiActionTest, LaunchAndStopWithAndWithoutAKey) {
  auto paused = profile("paused");
  // Makes the launch fail in a way that can be repeated.
  paused.launchPaused = true;
  ASSERT_TRUE(profiles::write_profile_store(ws_, {profile("a"), profile("b"), paused}));

  // Without a key: a matching revision acts.
  Reply launched = post("/v1/profiles/a/launch", "If-Profile-Revision: " + revision_of("a") + "\r\n");
  ASSERT_EQ(launched.status, 200) << launched.body.dump();
  // Compared as a whole body, which also shows that idempotentReplay is missing without a key.
  EXPECT_EQ(launched.body, (json{{"ok", true}}));
  EXPECT_TRUE(running("a"));
  // With neither key nor revision the request is a new launch, refused because the profile is
  // running. The error carries the general code "conflict" and not one of the idempotency codes.
  Reply again = post("/v1/profiles/a/launch");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["error"], "该环境已经在运行");
  EXPECT_EQ(again.body["errorCode"], "conflict");
  EXPECT_EQ(post("/v1/profiles/a/stop").status, 200);
  EXPECT_FALSE(running("a"));

  // With a key: one launch, then replays that launch nothing even though the revision moved.
  const std::string rev = revision_of("b");
  // Kept as one string so that the retry sends the same headers, including the revision from
  // before the launch.
  const std::string keyed = "If-Profile-Revision: " + rev + "\r\nIdempotency-Key: key.one:1_2-3\r\n";
  Reply first = post("/v1/profiles/b/launch", keyed);
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body, (json{{"idempotentReplay", false}, {"ok", true}}));
  // The value stored for the running profile is kept for the comparison after the replay; it shows
  // that the same run is still in place, which running("b") alone would not.
  const auto identity = runtime().snapshot_running_profile_ids().value().at("b");
  Reply replay = post("/v1/profiles/b/launch", keyed);
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body, (json{{"idempotentReplay", true}, {"ok", true}}));
  EXPECT_EQ(runtime().snapshot_running_profile_ids().value().at("b"), identity);
  struct Row {
    const char* name;
    std::string target, extra, code;
  };
  // Each row reuses the key with at least one hashed field changed: the action, the profile or the
  // revision. Leaving the revision header out counts as a change, because it is hashed as an empty
  // field.
  const Row conflicts[] = {
      {"other action", "/v1/profiles/b/stop", keyed, "idempotency_conflict"},
      {"other profile", "/v1/profiles/a/launch", "Idempotency-Key: key.one:1_2-3\r\n", "idempotency_conflict"},
      {"no revision header", "/v1/profiles/b/launch", "Idempotency-Key: key.one:1_2-3\r\n", "idempotency_conflict"},
  };
  for (const Row& row : conflicts) {
    Reply reply = post(row.target, row.extra);
    EXPECT_EQ(reply.status, 409) << row.name;
    EXPECT_EQ(reply.body["errorCode"], row.code) << row.name;
    EXPECT_EQ(reply.body["error"], "Idempotency-Key was already used for a different request") << row.name;
  }
  // The first conflicting row was a stop of this very profile, so it must still be running.
  EXPECT_TRUE(running("b"));
  // Another caller with the same key has a receipt of its own.
  auto session = api_access::create_api_session(app_, app_.state<api_access::ApiAccessState>(),
                                                api_access::ApiSessionInput{"s", {"profile-run"}, 10, 50, true, {}});
  ASSERT_TRUE(session) << session.error();
  // The same key as the launch above, yet the stop runs: the session's subject gives another key
  // digest. If the subject were not hashed, this would be a conflict.
  Reply theirs = post("/v1/profiles/b/stop", "Idempotency-Key: key.one:1_2-3\r\n", "", session->token);
  EXPECT_EQ(theirs.status, 200) << theirs.body.dump();
  EXPECT_FALSE(running("b"));

  // A failed launch under a key answers with the failure, then refuses to try again.
  const std::string paused_key = "Idempotency-Key: " + std::string(128, 'k') + "\r\n";
  // The launch error proves that the key of 128 characters was accepted, since a bad key would
  // have answered 400 first.
  Reply failed = post("/v1/profiles/paused/launch", paused_key);
  EXPECT_EQ(failed.status, 409);
  EXPECT_EQ(failed.body["error"], "环境已暂停，请先恢复后再启动");
  // Identical to the request before, but answered from the receipt with 409 and a code of its own;
  // the launch is not tried again even if the cause has gone.
  Reply refused = post("/v1/profiles/paused/launch", paused_key);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["errorCode"], "idempotency_previous_failure");

  // Every action is a task of the local API in the history.
  auto tasks = operation_history::list_profile_operation_tasks(app_);
  ASSERT_TRUE(tasks) << tasks.error();
  std::size_t local = 0;
  for (const auto& task : tasks->tasks) {
    // No task may stay open after its request was answered, or later requests with its key would
    // be told to wait.
    EXPECT_NE(task.status, "running");
    if (task.source == "local-api") ++local;
  }
  // The six are the launch of a, its refused repeat, its stop, the keyed launch of b, the
  // session's stop of b and the failed launch of "paused".
  EXPECT_EQ(local, 6u);  // replays and refusals open none
  // Read at the end, when the success, the replay and the failure have each left their record.
  const std::string audit = audit_text();
  for (const char* line : {"\"action\":\"launch\"", "操作成功", "幂等请求安全重放", "环境已暂停，请先恢复后再启动"})
    EXPECT_NE(audit.find(line), std::string::npos) << line;
}

TEST_F(LocalApiActionTest, AReceiptLeftPreparedAnswersInProgressThenUnknown) {
  ASSERT_TRUE(profiles::write_profile_store(ws_, {profile("a")}));
  // The legacy token names its caller by the token's digest; the same digests the route computes reserve
  // the key here, as a request whose outcome was never recorded leaves it.
  api_access::ApiPrincipal caller;
  // The subject is the only part of the caller that the digest functions read, so the other fields
  // can keep their defaults.
  caller.subject_digest = sha256(token_);
  // No revision is given because the requests below send no such header; with one, they would
  // conflict instead of finding this receipt.
  const ProfileActionDigests digests = profile_action_digests(caller, "left-prepared", "launch", "a", std::nullopt);
  auto begun = operation_history::begin_idempotent_profile_action(
      app_, operation_history::IdempotentActionRequest{"launch", "local-api", {"a"}, digests.key_sha256,
                                                       digests.request_sha256, true});
  ASSERT_TRUE(begun) << begun.error();
  // Started means the receipt is now reserved and its task open, while nothing has been launched.
  ASSERT_EQ(begun->outcome, operation_history::IdempotentOutcome::Started);
  Reply waiting = post("/v1/profiles/a/launch", "Idempotency-Key: left-prepared\r\n");
  // The route finds the open task and asks the client to wait; it neither launches nor gives up
  // the reservation.
  EXPECT_EQ(waiting.status, 425);
  EXPECT_EQ(waiting.body["errorCode"], "idempotency_in_progress");
  EXPECT_EQ(waiting.body["retryAfterSeconds"], 1);
  EXPECT_NE(waiting.head.find("\r\nRetry-After: 1"), std::string::npos) << waiting.head;
  // The same call the route makes when it cannot store a result. It moves the receipt from "in
  // progress" to "outcome unknown", which the next request must report.
  ASSERT_TRUE(operation_history::interrupt_launch_task(app_, begun->task_id));
  Reply unknown = post("/v1/profiles/a/launch", "Idempotency-Key: left-prepared\r\n");
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(unknown.body["errorCode"], "idempotency_outcome_unknown");
  // The profile was never launched in this test, so a running browser would mean that one of the
  // two requests had acted in spite of the receipt.
  EXPECT_FALSE(running("a"));
}

TEST_F(LocalApiActionTest, ExclusiveMaintenanceRefusesBothRoutes) {
  ASSERT_TRUE(profiles::write_profile_store(ws_, {profile("a")}));
  auto maintenance = runtime().begin_exclusive_maintenance(false);
  ASSERT_TRUE(maintenance) << maintenance.error();
  // The runtime lock is given back, yet the maintenance goes on refusing work, as the loop shows.
  // The refusal therefore comes from the maintenance state and not from a lock that is still held.
  runtime().release_runtime_lock(*maintenance);
  // Profile "a" exists and the requests are well formed, so the 409 can only come from taking the
  // lock. Both actions go through that same step.
  for (const char* action : {"launch", "stop"}) {
    Reply reply = post(std::string("/v1/profiles/a/") + action);
    EXPECT_EQ(reply.status, 409) << action;
    EXPECT_EQ(reply.body["error"], "应用正在执行独占维护，环境和后台任务操作已暂停") << action;
  }
}

TEST_F(LocalApiActionTest, BulkRequestChecksComeBeforeAnythingRuns) {
  ASSERT_TRUE(profiles::write_profile_store(ws_, {profile("a")}));
  const std::string json_type = "Content-Type: application/json\r\n";
  // Builds 51 distinct ids, p0 to p50, one more than the limit named in the error. The comma goes
  // before each id but the first.
  std::string fifty_one = "{\"ids\":[";
  for (int i = 0; i < 51; ++i) fifty_one += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
  fifty_one += "]}";
  struct Row {
    const char* name;
    std::string target, extra, body;
    int status;
    std::string error;
  };
  const std::string invalid = "invalid JSON body or unsupported field";
  // The rows follow the order of the checks: content type, form of the body, the ids, then the
  // key. An empty array is well formed and so gets the count error, not the JSON one. The "bad id"
  // row uses the positional form, and the "case repeat" row also shows that the content type may
  // differ in case and carry a charset.
  const Row rows[] = {
      {"no content type", "/v1/profiles/bulk/launch", "", "{\"ids\":[\"a\"]}", 415,
       "content type must be application/json"},
      {"text/json", "/v1/profiles/bulk/launch", "Content-Type: text/json\r\n", "{\"ids\":[\"a\"]}", 415,
       "content type must be application/json"},
      {"extra member", "/v1/profiles/bulk/launch", json_type, "{\"ids\":[\"a\"],\"force\":true}", 400, invalid},
      {"empty object", "/v1/profiles/bulk/stop", json_type, "{}", 400, invalid},
      {"empty body", "/v1/profiles/bulk/stop", json_type, "", 400, invalid},
      {"repeated ids", "/v1/profiles/bulk/stop", json_type, "{\"ids\":[\"a\"],\"ids\":[\"a\"]}", 400, invalid},
      {"a number", "/v1/profiles/bulk/stop", json_type, "{\"ids\":[1]}", 400, invalid},
      {"bytes after", "/v1/profiles/bulk/stop", json_type, "{\"ids\":[\"a\"]} x", 400, invalid},
      {"none", "/v1/profiles/bulk/stop", json_type, "{\"ids\":[]}", 400, "单次需操作 1—50 个环境"},
      {"51", "/v1/profiles/bulk/stop", json_type, fifty_one, 400, "单次需操作 1—50 个环境"},
      {"bad id", "/v1/profiles/bulk/stop", json_type, "[[\"a.b\"]]", 400, "批量请求包含无效环境 ID"},
      {"case repeat", "/v1/profiles/bulk/stop", "Content-Type: Application/JSON; charset=utf-8\r\n",
       "{\"ids\":[\"a\",\"A\"]}", 400, "profile ids must be unique and preserve canonical order"},
      {"bad key", "/v1/profiles/bulk/stop", json_type + "Idempotency-Key: short\r\n", "{\"ids\":[\"a\"]}", 400,
       "invalid Idempotency-Key"},
  };
  // The ids in these rows are mostly valid on their own, so the expected text, and not just the
  // status, shows which rule refused the request.
  for (const Row& row : rows) {
    Reply reply = post(row.target, row.extra, row.body);
    EXPECT_EQ(reply.status, row.status) << row.name << "\n" << reply.head;
    EXPECT_EQ(reply.body.value("error", std::string()), row.error) << row.name;
  }
  // A restricted caller is refused as a whole when one target is unknown or outside its groups.
  auto session = api_access::create_api_session(app_, app_.state<api_access::ApiAccessState>(),
                                                api_access::ApiSessionInput{"s", {"profile-run"}, 10, 50, false,
                                                                            {"默认分组"}});
  ASSERT_TRUE(session) << session.error();
  // Only "a" is stored, so at most one of the two wanted ids can be met and the check fails
  // without naming the missing one.
  Reply refused = post("/v1/profiles/bulk/launch", json_type, "{\"ids\":[\"a\",\"ghost\"]}", session->token);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["error"], "session is not authorized for one or more profile groups");
  // The groups are checked for the whole batch before the first launch, so the stored profile is
  // not started either.
  EXPECT_FALSE(running("a"));
  auto tasks = operation_history::list_profile_operation_tasks(app_);
  ASSERT_TRUE(tasks);
  // No request in this test got as far as opening a task, which places the checks before the
  // history as well as before the browsers.
  EXPECT_TRUE(tasks->tasks.empty());
}

TEST_F(LocalApiActionTest, BulkLaunchAndStopOfThreeWithOneFailing) {
  // The name differs from the id so that the error text below shows which of the two it uses.
  auto paused = profile("paused", "暂停者");
  paused.launchPaused = true;
  ASSERT_TRUE(profiles::write_profile_store(ws_, {profile("a"), paused, profile("b")}));
  const std::string json_type = "Content-Type: application/json\r\n";
  // The positional form of the body, with the failing profile in the middle, so the run has to
  // carry on past a failure to reach "b".
  Reply launched = post("/v1/profiles/bulk/launch", json_type, "[[\"a\",\"paused\",\"b\"]]");
  // A batch that ran answers 200 even when a target failed; the client has to read the counts.
  ASSERT_EQ(launched.status, 200) << launched.body.dump();
  // Errors begin with the profile's name, while failedIds holds the id. As no key was sent,
  // idempotentReplay is absent from the compared body.
  EXPECT_EQ(launched.body, (json{{"result",
                                  {{"errors", {"暂停者：环境已暂停，请先恢复后再启动"}},
                                   {"failed", 1},
                                   {"failedIds", {"paused"}},
                                   {"succeeded", 2}}}}));
  EXPECT_TRUE(running("a"));
  EXPECT_TRUE(running("b"));

  // Under a key a run with a failed target is never repeated; the stop of the running two replays.
  const std::string keyed = json_type + "Idempotency-Key: bulk-key-1\r\n";
  Reply stopped = post("/v1/profiles/bulk/stop", keyed, "{\"ids\":[\"b\",\"a\"]}");
  ASSERT_EQ(stopped.status, 200) << stopped.body.dump();
  EXPECT_EQ(stopped.body["idempotentReplay"], false);
  EXPECT_EQ(stopped.body["result"]["succeeded"], 2);
  EXPECT_FALSE(running("a"));
  // Sends the same bytes again. Stopping profiles that are no longer running would fail, so two
  // successes can only be the replayed result.
  Reply replay = post("/v1/profiles/bulk/stop", keyed, "{\"ids\":[\"b\",\"a\"]}");
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body, (json{{"idempotentReplay", true},
                               {"result", {{"errors", json::array()}, {"failed", 0}, {"failedIds", json::array()},
                                           {"succeeded", 2}}}}));
  // Only the order of the ids differs, and that is enough for another request digest.
  Reply reordered = post("/v1/profiles/bulk/stop", keyed, "{\"ids\":[\"a\",\"b\"]}");
  EXPECT_EQ(reordered.body["errorCode"], "idempotency_conflict");
  // Single and bulk actions share the keys of a caller. "stop" and "bulk-stop" are hashed as
  // different actions, so the key cannot pass from one to the other.
  Reply single = post("/v1/profiles/a/stop", "Idempotency-Key: bulk-key-1\r\n");
  EXPECT_EQ(single.body["errorCode"], "idempotency_conflict");

  const std::string failing = json_type + "Idempotency-Key: bulk-key-2\r\n";
  // The profile was never started, so its stop fails and the batch has no success. The answer is
  // still 200, but the receipt is settled as a failure.
  Reply partly = post("/v1/profiles/bulk/stop", failing, "{\"ids\":[\"paused\"]}");
  EXPECT_EQ(partly.status, 200);
  EXPECT_EQ(partly.body["result"]["errors"], (json{"该环境没有运行"}));
  Reply again = post("/v1/profiles/bulk/stop", failing, "{\"ids\":[\"paused\"]}");
  // The first answer was a 200 with a failed target; the repeat is refused so that the batch does
  // not run twice under one key.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["errorCode"], "idempotency_previous_failure");

  auto tasks = operation_history::list_profile_operation_tasks(app_);
  ASSERT_TRUE(tasks) << tasks.error();
  // One task for the launch and one for each of the two keyed stops. The replay, the conflicts and
  // the refused repeat opened none.
  ASSERT_EQ(tasks->tasks.size(), 3u);
  // The launch came first and stands last, so the list runs from newest to oldest.
  EXPECT_EQ(tasks->tasks.back().action, "bulk-launch");
  // Two targets succeeded and one failed, which the history keeps apart from a full success.
  EXPECT_EQ(tasks->tasks.back().status, "partial");
  EXPECT_EQ(tasks->tasks.back().source, "local-api");
  const std::string audit = audit_text();
  // The summaries carry the same counts as the answers above: 2 and 1 for the launch, 2 and 0 for
  // the first stop.
  for (const char* line : {"批量launch完成：成功 2，失败 1", "批量stop完成：成功 2，失败 0", "批量幂等请求安全重放",
                           "\"action\":\"bulk-stop\""})
    EXPECT_NE(audit.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace dovevid::local_api

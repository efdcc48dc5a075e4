// The task snapshot and retry target records: reading both forms, writing, and the fifteen snapshot rules.
#include <gtest/gtest.h>

#include <functional>

#include "proxies/proxy_check_task_record.hpp"

namespace dovevid::proxies {
namespace {

ProxyCheckTaskSnapshot finished() {
  ProxyCheckTaskSnapshot s;
  s.id = "0b6f0c55-3c1f-4a0e-9a53-6a1c2f3e4d5b";
  s.status = "completed";
  s.total = 3;
  s.completed = 3;
  s.online = 1;
  s.failed = 1;
  s.skipped = 1;
  s.connection_failed = 1;
  s.retry_target_count = 1;
  s.retry_available = true;
  s.started_at = "2025-03-01T08:00:00+00:00";
  s.finished_at = "2025-03-01T08:01:00+00:00";
  return s;
}

ProxyCheckTaskSnapshot running() {
  ProxyCheckTaskSnapshot s = finished();
  s.status = "running";
  s.retry_available = false;
  s.finished_at.reset();
  return s;
}

std::string verdict(const ProxyCheckTaskSnapshot& s) {
  auto r = check_proxy_check_task_snapshot(s);
  return r ? "ok" : r.error();
}

TEST(ProxyCheckTaskSnapshotRules, EachRuleRefusesWithTheOneMessage) {
  using Edit = std::function<void(ProxyCheckTaskSnapshot&)>;
  struct Row {
    Edit edit;
    bool passes;
  } rows[] = {
      {[](auto&) {}, true},
      {[](auto& s) { s.format_version = 2; }, false},
      {[](auto& s) { s.id = "not-a-uuid"; }, false},
      {[](auto& s) { s.total = 0; s.completed = 0; s.online = 0; s.failed = 0; s.skipped = 0;
                     s.connection_failed = 0; s.retry_target_count = 0; s.retry_available = false; }, false},
      {[](auto& s) { s.total = 1000; }, true},
      {[](auto& s) { s.total = 1001; }, false},
      {[](auto& s) { s.completed = 4; }, false},
      {[](auto& s) { s.skipped = 2; }, false},
      {[](auto& s) { s.connection_failed = 0; s.unknown_failed = 1; }, true},
      {[](auto& s) { s.connection_failed = 2; }, false},
      {[](auto& s) { s.failure_breakdown_complete = false; }, false},
      {[](auto& s) { s.failure_breakdown_complete = false; s.connection_failed = 0; s.unknown_failed = 1; }, true},
      {[](auto& s) { s.retry_target_count = 2; }, false},
      {[](auto& s) { s.retry_target_count = 0; }, false},
      {[](auto& s) { s.retry_target_count = 0; s.retry_available = false; }, true},
      {[](auto& s) { s.status = "Completed"; }, false},
      {[](auto& s) { s.status = "paused"; }, false},
      {[](auto& s) { s.started_at = "yesterday"; }, false},
      {[](auto& s) { s.finished_at = "2025-03-01 08:01"; }, false},
      {[](auto& s) { s.finished_at.reset(); }, false},
      {[](auto& s) { s.cancel_requested = true; }, true},
      {[](auto& s) { s.status = "interrupted"; s.last_error = std::string(300, 'x'); }, true},
      {[](auto& s) { s.last_error = "失败\t原因"; }, false},
      {[](auto& s) { s.last_error = "失败\u0085"; }, false},
      {[](auto& s) { s.online = UINT64_MAX; s.skipped = 2; s.completed = 3; }, false},
      {[](auto& s) { s.connection_failed = UINT64_MAX; s.authentication_failed = 2; }, false},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    auto s = finished();
    rows[i].edit(s);
    EXPECT_EQ(verdict(s), rows[i].passes ? "ok" : "代理检测任务记录结构或计数无效") << "row " << i;
  }
}

TEST(ProxyCheckTaskSnapshotRules, ActiveStatuses) {
  EXPECT_EQ(verdict(running()), "ok");
  auto available = running();
  available.retry_available = true;
  EXPECT_NE(verdict(available), "ok");
  auto done_at = running();
  done_at.finished_at = "2025-03-01T08:01:00+00:00";
  EXPECT_NE(verdict(done_at), "ok");
  auto cancel = running();
  cancel.cancel_requested = true;
  EXPECT_NE(verdict(cancel), "ok");
  cancel.status = "cancelling";
  EXPECT_EQ(verdict(cancel), "ok");
  cancel.cancel_requested = false;
  EXPECT_NE(verdict(cancel), "ok");
  auto bounds = running();
  bounds.total = 1000;
  EXPECT_EQ(verdict(bounds), "ok");
  bounds.total = 1;
  bounds.completed = 1;
  bounds.online = 1;
  bounds.failed = 0;
  bounds.skipped = 0;
  bounds.connection_failed = 0;
  bounds.retry_target_count = 0;
  EXPECT_EQ(verdict(bounds), "ok");
  std::string chinese;
  for (int i = 0; i < 300; ++i) chinese += "错";
  auto text = finished();
  text.last_error = chinese;
  EXPECT_EQ(verdict(text), "ok");
  text.last_error = chinese + "错";
  EXPECT_NE(verdict(text), "ok");
}

TEST(ProxyCheckTaskRecords, ReadWriteBothForms) {
  auto s = finished();
  Json j = proxy_check_task_snapshot_to_json(s);
  EXPECT_TRUE(j.dump().starts_with(R"({"formatVersion":3,"id":"0b6f0c55-3c1f-4a0e-9a53-6a1c2f3e4d5b","status")"));
  EXPECT_EQ(j["lastError"], nullptr);
  EXPECT_EQ(*proxy_check_task_snapshot_from_value(j), s);
  Json positional = Json::array();
  for (auto& [k, v] : j.items()) positional.push_back(v);
  EXPECT_EQ(*proxy_check_task_snapshot_from_value(positional), s);
  Json no_optionals = j;
  no_optionals.erase("lastError");
  EXPECT_TRUE(proxy_check_task_snapshot_from_value(no_optionals));
  Json extra = j;
  extra["more"] = 1;
  EXPECT_FALSE(proxy_check_task_snapshot_from_value(extra));
  Json missing = j;
  missing.erase("total");
  EXPECT_FALSE(proxy_check_task_snapshot_from_value(missing));
  Json big = j;
  big["formatVersion"] = 256;
  EXPECT_FALSE(proxy_check_task_snapshot_from_value(big));
  Json negative = j;
  negative["online"] = -1;
  EXPECT_FALSE(proxy_check_task_snapshot_from_value(negative));
  Json stringly = j;
  stringly["retryAvailable"] = "true";
  EXPECT_FALSE(proxy_check_task_snapshot_from_value(stringly));
  Json short_array = positional;
  short_array.erase(short_array.size() - 1);
  EXPECT_FALSE(proxy_check_task_snapshot_from_value(short_array));
  positional.push_back(nullptr);
  EXPECT_FALSE(proxy_check_task_snapshot_from_value(positional));
  // Any status word is read; the check refuses it.
  Json odd = j;
  odd["status"] = "RUNNING";
  ASSERT_TRUE(proxy_check_task_snapshot_from_value(odd));
  EXPECT_FALSE(check_proxy_check_task_snapshot(*proxy_check_task_snapshot_from_value(odd)));

  ProxyCheckRetryTarget t{"p-1", "2025-03-01T08:00:00+00:00", ProxyCheckFailureStage::ExitService};
  Json tj = proxy_check_retry_target_to_json(t);
  EXPECT_EQ(tj.dump(), R"({"proxyId":"p-1","expectedUpdatedAt":"2025-03-01T08:00:00+00:00","stage":"exitService"})");
  EXPECT_EQ(*proxy_check_retry_target_from_value(tj), t);
  EXPECT_EQ(*proxy_check_retry_target_from_value(Json::array({"p-1", "2025-03-01T08:00:00+00:00", "exitService"})), t);
  for (const char* word : {"ExitService", "exit-service", "exit_service", ""}) {
    Json bad = tj;
    bad["stage"] = word;
    EXPECT_FALSE(proxy_check_retry_target_from_value(bad)) << word;
  }
  Json no_stage = tj;
  no_stage.erase("stage");
  EXPECT_FALSE(proxy_check_retry_target_from_value(no_stage));
}

}  // namespace
}  // namespace dovevid::proxies

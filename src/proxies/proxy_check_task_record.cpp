#include "proxies/proxy_check_task_record.hpp"

#include <array>

#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

namespace dovevid::proxies {
namespace {

namespace r = dovevid::record;

constexpr std::array<std::string_view, 5> kStageWords{"connection", "authentication", "handshake", "exitService",
                                                      "unknown"};
constexpr std::string_view kSnapshotInvalid = "代理检测任务记录结构或计数无效";

std::optional<std::string> optional_text(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// a + b without wrapping; none when the sum leaves the 64-bit range.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  if (a > UINT64_MAX - b) return std::nullopt;
  return a + b;
}

}  // namespace

std::string_view proxy_check_failure_stage_word(ProxyCheckFailureStage stage) {
  return kStageWords[static_cast<std::size_t>(stage)];
}

std::optional<ProxyCheckFailureStage> parse_proxy_check_failure_stage(std::string_view word) {
  for (std::size_t i = 0; i < kStageWords.size(); ++i)
    if (kStageWords[i] == word) return static_cast<ProxyCheckFailureStage>(i);
  return std::nullopt;
}

const r::TypeRef& proxy_check_task_snapshot_type() {
  static const r::TypeRef type = [] {
    auto spec = std::make_shared<r::RecordSpec>();
    spec->name = "ProxyCheckTaskSnapshot";
    spec->fields = {
        r::required("formatVersion", r::u8()),
        r::required("id", r::text()),
        r::required("status", r::text()),
        r::required("total", r::u64()),
        r::required("completed", r::u64()),
        r::required("online", r::u64()),
        r::required("failed", r::u64()),
        r::required("failureBreakdownComplete", r::boolean()),
        r::required("connectionFailed", r::u64()),
        r::required("authenticationFailed", r::u64()),
        r::required("handshakeFailed", r::u64()),
        r::required("exitServiceFailed", r::u64()),
        r::required("unknownFailed", r::u64()),
        r::required("retryAvailable", r::boolean()),
        r::required("retryTargetCount", r::u64()),
        r::required("skipped", r::u64()),
        r::required("cancelRequested", r::boolean()),
        r::required("startedAt", r::text()),
        r::required("finishedAt", r::optional(r::text())),
        r::required("lastError", r::optional(r::text())),
    };
    return r::record(spec);
  }();
  return type;
}

const r::TypeRef& proxy_check_retry_target_type() {
  static const r::TypeRef type = [] {
    auto spec = std::make_shared<r::RecordSpec>();
    spec->name = "ProxyCheckRetryTarget";
    spec->fields = {
        r::required("proxyId", r::text()),
        r::required("expectedUpdatedAt", r::text()),
        r::required("stage", r::enumeration({kStageWords.begin(), kStageWords.end()})),
    };
    return r::record(spec);
  }();
  return type;
}

Result<ProxyCheckTaskSnapshot> proxy_check_task_snapshot_from_value(const Json& value) {
  Json v = TRY(r::read_record_from_value(proxy_check_task_snapshot_type(), value));
  ProxyCheckTaskSnapshot s;
  s.format_version = v["formatVersion"].get<std::uint8_t>();
  s.id = v["id"].get<std::string>();
  s.status = v["status"].get<std::string>();
  s.total = v["total"].get<std::uint64_t>();
  s.completed = v["completed"].get<std::uint64_t>();
  s.online = v["online"].get<std::uint64_t>();
  s.failed = v["failed"].get<std::uint64_t>();
  s.failure_breakdown_complete = v["failureBreakdownComplete"].get<bool>();
  s.connection_failed = v["connectionFailed"].get<std::uint64_t>();
  s.authentication_failed = v["authenticationFailed"].get<std::uint64_t>();
  s.handshake_failed = v["handshakeFailed"].get<std::uint64_t>();
  s.exit_service_failed = v["exitServiceFailed"].get<std::uint64_t>();
  s.unknown_failed = v["unknownFailed"].get<std::uint64_t>();
  s.retry_available = v["retryAvailable"].get<bool>();
  s.retry_target_count = v["retryTargetCount"].get<std::uint64_t>();
  s.skipped = v["skipped"].get<std::uint64_t>();
  s.cancel_requested = v["cancelRequested"].get<bool>();
  s.started_at = v["startedAt"].get<std::string>();
  s.finished_at = optional_text(v["finishedAt"]);
  s.last_error = optional_text(v["lastError"]);
  return s;
}

Result<ProxyCheckRetryTarget> proxy_check_retry_target_from_value(const Json& value) {
  Json v = TRY(r::read_record_from_value(proxy_check_retry_target_type(), value));
  ProxyCheckRetryTarget t;
  t.proxy_id = v["proxyId"].get<std::string>();
  t.expected_updated_at = v["expectedUpdatedAt"].get<std::string>();
  t.stage = *parse_proxy_check_failure_stage(v["stage"].get<std::string>());
  return t;
}

Json proxy_check_task_snapshot_to_json(const ProxyCheckTaskSnapshot& s) {
  Json j = Json::object();
  j["formatVersion"] = s.format_version;
  j["id"] = s.id;
  j["status"] = s.status;
  j["total"] = s.total;
  j["completed"] = s.completed;
  j["online"] = s.online;
  j["failed"] = s.failed;
  j["failureBreakdownComplete"] = s.failure_breakdown_complete;
  j["connectionFailed"] = s.connection_failed;
  j["authenticationFailed"] = s.authentication_failed;
  j["handshakeFailed"] = s.handshake_failed;
  j["exitServiceFailed"] = s.exit_service_failed;
  j["unknownFailed"] = s.unknown_failed;
  j["retryAvailable"] = s.retry_available;
  j["retryTargetCount"] = s.retry_target_count;
  j["skipped"] = s.skipped;
  j["cancelRequested"] = s.cancel_requested;
  j["startedAt"] = s.started_at;
  j["finishedAt"] = text_or_null(s.finished_at);
  j["lastError"] = text_or_null(s.last_error);
  return j;
}

Json proxy_check_retry_target_to_json(const ProxyCheckRetryTarget& t) {
  Json j = Json::object();
  j["proxyId"] = t.proxy_id;
  j["expectedUpdatedAt"] = t.expected_updated_at;
  j["stage"] = proxy_check_failure_stage_word(t.stage);
  return j;
}

bool is_active_proxy_check_status(std::string_view status) { return status == "running" || status == "cancelling"; }

bool is_unsafe_task_error_text(std::string_view text) {
  std::size_t count = 0, pos = 0;
  while (pos < text.size()) {
    auto c = decode_utf8(text, pos);
    if (!c) return true;  // not text at all
    if (*c <= 0x1f || (*c >= 0x7f && *c <= 0x9f)) return true;
    if (++count > 300) return true;
  }
  return false;
}

Status check_proxy_check_task_snapshot(const ProxyCheckTaskSnapshot& s) {
  auto refuse = [] { return fail(std::string(kSnapshotInvalid)); };
  static constexpr std::array<std::string_view, 6> kStatuses{"failed",    "running",    "completed",
                                                             "cancelled", "cancelling", "interrupted"};
  bool active = is_active_proxy_check_status(s.status);
  if (s.format_version != 3) return refuse();
  if (!parse_uuid_text(s.id)) return refuse();
  if (s.total < 1 || s.total > 1000) return refuse();
  if (s.completed > s.total) return refuse();
  auto done = add(s.online, s.failed);
  if (done) done = add(*done, s.skipped);
  if (!done || *done != s.completed) return refuse();
  std::optional<std::uint64_t> stages = s.connection_failed;
  for (std::uint64_t n : {s.authentication_failed, s.handshake_failed, s.exit_service_failed, s.unknown_failed})
    if (stages) stages = add(*stages, n);
  if (!stages || *stages != s.failed) return refuse();
  if (!s.failure_breakdown_complete && s.failed != s.unknown_failed) return refuse();
  if (s.retry_target_count > s.failed) return refuse();
  if (active ? s.retry_available : s.retry_available != (s.retry_target_count > 0)) return refuse();
  if (std::find(kStatuses.begin(), kStatuses.end(), s.status) == kStatuses.end()) return refuse();
  if (!parse_rfc3339(s.started_at)) return refuse();
  if (s.finished_at && !parse_rfc3339(*s.finished_at)) return refuse();
  if (s.finished_at.has_value() == active) return refuse();
  if (s.last_error && is_unsafe_task_error_text(*s.last_error)) return refuse();
  if (s.status == "cancelling" && !s.cancel_requested) return refuse();
  if (s.status == "running" && s.cancel_requested) return refuse();
  return ok();
}

}  // namespace dovevid::proxies

#include "audit/audit_smoke.hpp"

#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include "audit/audit_event.hpp"
#include "audit/audit_log.hpp"
#include "audit/audit_reading.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "cloud_account/account_workspace.hpp"
#include "platform/files.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::audit {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

namespace {

// 81 bytes: a word, then an IPv4 and a bracketed IPv6 address from the documentation ranges, a mail address
// and a link whose user-info holds a user name and a password.
constexpr std::string_view kRedactionSample =
    "代理 192.0.2.10 [2001:db8::10] ops@example.com https://alice:s3cr3t@example.org";
static_assert(kRedactionSample.size() == 81);
constexpr std::string_view kSensitiveValues[] = {"192.0.2.10", "2001:db8::10", "ops@example.com", "alice:s3cr3t"};

constexpr std::string_view kSuccessTrue = "\"success\":true";
constexpr std::string_view kSuccessFalse = "\"success\":false";

std::string prefixed(std::string_view prefix, const std::string& error) { return std::string(prefix) + error; }

Status run_steps(const fs::path& folder, AuditIntegritySmokeReport& report) {
  const fs::path current_path = folder / kCurrentLogName;
  TRY(write_audit_chain_start(folder));
  TRY(write_audit_record(folder, build_audit_event("smoke-test", "verify-redaction", std::nullopt, true,
                                                   kRedactionSample)));

  auto stored = TRY(read_capped_regular_file(current_path, kChainFileCap));
  if (!stored) return fail("一次性审计链未生成");
  if (!is_valid_utf8(*stored)) return fail("一次性审计链不是 UTF-8");
  for (auto value : kSensitiveValues)
    if (stored->find(value) != std::string::npos) return fail("审计脱敏验证失败");
  report.sensitive_values_absent = true;

  std::string tampered = *stored;
  if (auto at = tampered.find(kSuccessTrue); at != std::string::npos)
    tampered.replace(at, kSuccessTrue.size(), kSuccessFalse);
  if (auto written = storage::write_json_atomically(current_path, tampered); !written)
    return fail(prefixed("无法构造审计篡改验证：", written.error()));
  if (inspect_audit_log(folder)) return fail("审计篡改未被检测");
  report.tampering_detected = true;

  if (auto written = storage::write_json_atomically(current_path, *stored); !written)
    return fail(prefixed("无法恢复一次性审计链：", written.error()));
  // The same content in both files is what a rotation leaves when it stops between its two writes.
  if (auto written = storage::write_json_atomically(folder / kRotatedLogName, *stored); !written)
    return fail(prefixed("无法构造审计轮换恢复验证：", written.error()));
  TRY(prepare_audit_log_files(folder));
  auto emptied = pf::stat_no_follow(current_path);
  if (!emptied || emptied->kind != pf::FileKind::Regular || emptied->size != 0)
    return fail("审计轮换中断恢复验证失败");
  report.interrupted_rotation_recovered = true;

  TRY(write_audit_record(folder,
                         build_audit_event("smoke-test", "verify-recovery", std::nullopt, true, "验证完成")));
  auto final_status = inspect_audit_log(folder);
  if (!final_status || final_status->integrity != "verified" || final_status->last_sequence != 3u)
    return fail("恢复后的审计完整性链验证失败");
  report.records_verified = final_status->current_records + final_status->rotated_records;
  report.last_sequence = *final_status->last_sequence;
  return ok();
}

bool attributes_readable(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(elapsed.count());
}

}  // namespace

Json audit_smoke_report_to_json(const AuditIntegritySmokeReport& report) {
  Json out = Json::object();
  out["recordsVerified"] = report.records_verified;
  out["lastSequence"] = report.last_sequence;
  out["tamperingDetected"] = report.tampering_detected;
  out["sensitiveValuesAbsent"] = report.sensitive_values_absent;
  out["interruptedRotationRecovered"] = report.interrupted_rotation_recovered;
  out["dataDirectoryCleaned"] = report.data_directory_cleaned;
  out["durationMs"] = report.duration_ms;
  return out;
}

Result<AuditIntegritySmokeReport> run_audit_smoke(const fs::path& root) {
  const auto started = std::chrono::steady_clock::now();
  const bool root_existed = attributes_readable(root);
  if (auto created = pf::create_directories_private(root); !created)
    return fail(with_os_error("无法创建审计验证目录：{}", created.error()));

  const fs::path folder = root / (std::string(kSmokeFolderPrefix) + new_uuid_v4());
  // The folder must be new: created exclusively, so that an existing one (however unlikely with a fresh
  // UUID, or planted between a look and the creation) is never reused.
  if (auto created = pf::create_directory_exclusive(folder); !created)
    return fail(with_os_error("无法创建一次性审计目录：{}", created.error()));

  AuditIntegritySmokeReport report;
  Status steps = run_steps(folder, report);

  std::error_code ec;
  fs::remove_all(folder, ec);
  report.data_directory_cleaned = !pf::stat_no_follow(folder).has_value();
  if (!root_existed && fs::is_directory(root, ec) && fs::is_empty(root, ec) && !ec) fs::remove(root, ec);

  if (!steps) return fail(steps.error());
  if (!report.data_directory_cleaned) return fail("一次性审计验证目录清理失败");
  report.duration_ms = elapsed_ms(started);
  return report;
}

Result<AuditIntegritySmokeReport> run_audit_smoke_in_data_dir() {
  fs::path root = TRY(cloud_account::resolve_workspace_dir());
  return run_audit_smoke(root);
}

}  // namespace dovevid::audit

/*
 * Builds the proxy list and a governance report from the stored library, clears the marker left by
 * an automatic repair, and carries out edits and deletes on single records. A change passes a
 * permission check, the profile operation lock and the metadata lock, then a fresh read of the
 * library and a comparison of count and version stamp before anything is written.
 * verify_proxy_store_write then reads the file again and compares it with a list worked out from
 * the snapshot taken before the write, and the receipt is filled from that second read.
 */
#include "proxies/proxy_library.hpp"

#include <cerrno>
#include <unordered_set>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "cloud_account/account_workspace.hpp"
#include "platform/files.hpp"
#include "proxies/credential_recovery.hpp"
#include "proxies/profile_link.hpp"
#include "proxies/proxy_credentials.hpp"
#include "proxies/proxy_store.hpp"
#include "proxies/proxy_text.hpp"

namespace dovevid::proxies {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;
using access_control::AccessPermission;

// ----- List -----

Result<Json> list_proxies(const fs::path& workspace) {
  std::vector<ProxyRecord> records = TRY(load_sorted_proxy_records(workspace));
  Json view = Json::object();
  view["formatVersion"] = 1;
  view["generatedAt"] = format_rfc3339(proxy_now());
  view["total"] = records.size();
  view["proxies"] = Json::array();
  for (const ProxyRecord& r : records) view["proxies"].push_back(proxy_record_to_json(r));
  return view;
}

// ----- Governance report -----

std::string_view classify_proxy_stability(const ProxyRecord& record) {
  const auto& window = record.recent_checks;
  // Fewer than three samples give no verdict, which also keeps the division below away from an
  // empty window.
  if (window.size() < 3) return "sample";
  std::uint64_t online = 0;
  for (const auto& s : window)
    if (s.status == "online") ++online;
  // Whole percent, rounded down: 2 online samples of 3 give 66, while 10 of 11 give 90.
  std::uint64_t share = online * 100 / window.size();
  std::uint64_t run = 0;
  // Samples are stored oldest first, so walking from the back counts the failures since the last
  // sample that did not fail.
  for (auto it = window.rbegin(); it != window.rend() && it->status == "failed"; ++it) ++run;
  // The latest streak can outweigh a good share: 18 online samples followed by 2 failures have a
  // share of 90 but a run of 2, so the proxy is unstable.
  if (share < 70 || run >= 2) return "unstable";
  // A stale status or a single failure at the end blocks the stable class whatever the share, so
  // ten online samples on a stale record give "observe".
  if (run == 0 && share >= 90 && record.status != "stale") return "stable";
  return "observe";
}

Result<ProxyGovernanceReport> build_proxy_governance_report(const fs::path& workspace) {
  std::vector<ProxyRecord> records = TRY(load_sorted_proxy_records(workspace));
  ProxyGovernanceReport report;
  report.generated_at = format_rfc3339(proxy_now());
  // Both dates become day counts, so plain subtraction gives whole days. Today is the local
  // calendar date, which near midnight can differ from the day shown in generated_at.
  const std::chrono::sys_days today{proxy_local_today()};
  std::unordered_set<std::string> providers, groups, countries;
  for (const ProxyRecord& r : records) {
    ++report.total;
    ++(r.enabled ? report.enabled : report.disabled);
    // A status outside these four raises no counter, so the four need not add up to the total.
    if (r.status == "online") ++report.online;
    else if (r.status == "failed") ++report.failed;
    else if (r.status == "stale") ++report.stale;
    else if (r.status == "unchecked") ++report.unchecked;
    std::string_view stability = classify_proxy_stability(r);
    if (stability == "stable") ++report.stable;
    else if (stability == "observe") ++report.observe;
    else if (stability == "unstable") ++report.unstable;
    else ++report.sample_insufficient;
    if (r.expires_on) {
      if (auto date = parse_proxy_date(*r.expires_on)) {
        auto days = (std::chrono::sys_days{*date} - today).count();
        // The expiry day itself is not yet expired: with today at 2 March, 1 March gives -1 and is
        // expired, 2 March gives 0 and 9 March gives 7, both expiring soon, and 10 March gives 8
        // and is not counted.
        if (days < 0) ++report.expired;
        else if (days <= 7) ++report.expiring_within_seven_days;
      }
    }
    if (r.assigned_profiles >= r.assignment_limit) ++report.capacity_exhausted;
    report.assigned_profiles += r.assigned_profiles;
    // Lower-casing makes Alpha and alpha one provider, and blanks are left out so that unlabelled
    // records do not form a value of their own.
    if (!r.provider.empty()) providers.insert(proxy_lower(r.provider));
    if (!r.group.empty()) groups.insert(proxy_lower(r.group));
    if (!r.country.empty()) countries.insert(proxy_lower(r.country));
  }
  report.distinct_providers = providers.size();
  report.distinct_groups = groups.size();
  report.distinct_countries = countries.size();
  return report;
}

Json proxy_governance_report_to_json(const ProxyGovernanceReport& r) {
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["appVersion"] = kAppVersion;
  j["generatedAt"] = r.generated_at;
  j["total"] = r.total;
  j["enabled"] = r.enabled;
  j["disabled"] = r.disabled;
  j["online"] = r.online;
  j["failed"] = r.failed;
  j["stale"] = r.stale;
  j["unchecked"] = r.unchecked;
  j["stable"] = r.stable;
  j["observe"] = r.observe;
  j["unstable"] = r.unstable;
  j["sampleInsufficient"] = r.sample_insufficient;
  j["expired"] = r.expired;
  j["expiringWithinSevenDays"] = r.expiring_within_seven_days;
  j["capacityExhausted"] = r.capacity_exhausted;
  j["assignedProfiles"] = r.assigned_profiles;
  j["distinctProviders"] = r.distinct_providers;
  j["distinctGroups"] = r.distinct_groups;
  j["distinctCountries"] = r.distinct_countries;
  return j;
}

// ----- Configuration-recovery acknowledgement -----

Result<bool> acknowledge_proxy_config_recovery(command::AppContext& app, std::string_view confirmation) {
  TRY(access_control::require_access_permission(app, AccessPermission::Governance));
  // The phrase must match exactly, including case. A mismatch returns before the lock, the marker
  // or the audit log is touched.
  if (confirmation != kConfigRecoveryConfirmation) return fail("代理库恢复确认内容无效");
  fs::path workspace = TRY(cloud_account::resolve_workspace_dir());
  auto guard = TRY(lock_proxy_metadata());
  const fs::path marker = workspace / kConfigMarkerFileName;
  bool removed = false;
  auto info = pf::stat_no_follow(marker);
  // Only ENOENT is taken to mean that there is no marker. After other stat errors the code goes on
  // to the read, so an unclear state is not simply answered as "none".
  if (info || info.error() != ENOENT) {
    // The content is not used, but reading it must succeed: a marker that fails validation stays
    // on disk, and the call ends with an error and no audit entry.
    TRY(read_proxy_config_recovery_marker(workspace));
    if (auto gone = pf::remove_file(marker); !gone) return fail(with_os_error("无法清除代理库恢复告警：{}", gone.error()));
    (void)pf::sync_directory(workspace);
    removed = true;
  }
  (void)audit::append_audit_event("desktop", "acknowledge-proxy-config-recovery", std::nullopt, true,
                                  removed ? "用户已复核代理库自动恢复，告警已清除" : "当前没有代理库恢复告警");
  return removed;
}

// ----- Verified writes -----

Json proxy_store_write_receipt_to_json(const ProxyStoreWriteReceipt& r) {
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["appVersion"] = kAppVersion;
  j["generatedAt"] = r.generated_at;
  j["action"] = r.action;
  j["requestedId"] = r.requested_id;
  j["requestedUpdatedAt"] = r.requested_updated_at;
  j["requestedProxyTotal"] = r.requested_proxy_total;
  j["proxy"] = r.proxy ? proxy_record_to_json(*r.proxy) : Json(nullptr);
  j["proxyTotal"] = r.proxy_total;
  // Fixed at true because verify_proxy_store_write returns a receipt only after its comparison has
  // passed. A receipt built elsewhere would make this member meaningless.
  j["persistedStateVerified"] = true;
  return j;
}

Result<ProxyStoreWriteReceipt> verify_proxy_store_write(const fs::path& workspace, std::string_view action,
                                                        std::string_view id, std::string_view expected_updated_at,
                                                        std::uint64_t expected_total,
                                                        const std::vector<ProxyRecord>& before,
                                                        const std::optional<ProxyRecord>& new_record) {
  if (expected_total < 1 || expected_total > 1000 || expected_total != before.size())
    return fail("代理列表数量已变化，请刷新后重试");
  // The expected list comes from the snapshot alone: an edit replaces the record at its old
  // position, a delete drops it. The snapshot must therefore predate the write, or the comparison
  // proves nothing.
  std::vector<ProxyRecord> expected = before;
  if (new_record) {
    auto it = std::find_if(expected.begin(), expected.end(), [&](const ProxyRecord& r) { return r.id == id; });
    if (it == expected.end()) return fail("代理在写入前已不存在");
    *it = *new_record;
  } else {
    std::erase_if(expected, [&](const ProxyRecord& r) { return r.id == id; });
  }
  std::vector<ProxyRecord> persisted = TRY(read_proxy_store(workspace));
  // Vector equality covers length and order, so a reordering or a change to a neighbouring record
  // fails here as well. The write has already happened by then and is not undone.
  if (persisted != expected) return fail("代理写入后的持久化代理库与预期不一致，请刷新并运行系统诊断");
  auto found = std::find_if(persisted.begin(), persisted.end(), [&](const ProxyRecord& r) { return r.id == id; });
  ProxyStoreWriteReceipt receipt;
  if (new_record) {
    if (found == persisted.end()) return fail("代理写入后未能重新读取目标记录");
    receipt.proxy = prepare_proxy_for_display(workspace, *found);
  } else if (found != persisted.end()) {
    return fail("代理删除后目标记录仍然存在，请刷新并运行系统诊断");
  }
  receipt.generated_at = format_rfc3339(proxy_now());
  receipt.action = std::string(action);
  receipt.requested_id = std::string(id);
  receipt.requested_updated_at = std::string(expected_updated_at);
  receipt.requested_proxy_total = expected_total;
  receipt.proxy_total = persisted.size();
  return receipt;
}

// ----- Metadata edit -----

Result<ProxyMetadataInput> proxy_metadata_input_from_json(const Json& value) {
  // Positions in this table serve as indexes throughout the function and fix the order of the
  // array form, so reordering it changes both. Index 4 is expiresOn.
  static constexpr std::array<std::string_view, 9> kFields{"name", "group", "tags", "notes", "expiresOn",
                                                          "favorite", "enabled", "assignmentLimit",
                                                          "expectedUpdatedAt"};
  std::array<const Json*, 9> m{};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto found = std::find(kFields.begin(), kFields.end(), it.key());
      if (found == kFields.end()) {
        std::string list;
        for (std::size_t i = 0; i < kFields.size(); ++i) list += fmt::format("{}`{}`", i ? ", " : "", kFields[i]);
        return fail(fmt::format("unknown field `{}`, expected one of {}", it.key(), list));
      }
      m[found - kFields.begin()] = &it.value();
    }
  } else if (value.is_array() && value.size() == 9) {
    for (std::size_t i = 0; i < 9; ++i) m[i] = &value[i];
  } else {
    return fail("invalid type: expected struct ProxyMetadataInput");
  }
  // Only the slot for expiresOn may stay null, which is why the other slots are dereferenced below
  // without a check.
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (!m[i] && i != 4) return fail(fmt::format("missing field `{}`", kFields[i]));
  ProxyMetadataInput in;
  auto text = [&](std::size_t i, std::string& out) -> Status {
    if (!m[i]->is_string()) return fail(fmt::format("invalid type for `{}`, expected a string", kFields[i]));
    out = m[i]->get<std::string>();
    return ok();
  };
  auto flag = [&](std::size_t i, bool& out) -> Status {
    if (!m[i]->is_boolean()) return fail(fmt::format("invalid type for `{}`, expected a boolean", kFields[i]));
    out = m[i]->get<bool>();
    return ok();
  };
  TRY(text(0, in.name));
  TRY(text(1, in.group));
  if (!m[2]->is_array()) return fail("invalid type for `tags`, expected a sequence");
  for (const Json& tag : *m[2]) {
    if (!tag.is_string()) return fail("invalid type for `tags`, expected a string");
    in.tags.push_back(tag.get<std::string>());
  }
  TRY(text(3, in.notes));
  if (m[4] && !m[4]->is_null()) {
    if (!m[4]->is_string()) return fail("invalid type for `expiresOn`, expected a string");
    in.expires_on = m[4]->get<std::string>();
  }
  TRY(flag(5, in.favorite));
  TRY(flag(6, in.enabled));
  if (!m[7]->is_number_unsigned()) return fail("invalid type for `assignmentLimit`, expected u64");
  in.assignment_limit = m[7]->get<std::uint64_t>();
  TRY(text(8, in.expected_updated_at));
  return in;
}

Result<ProxyRecord> apply_proxy_metadata_edit(const fs::path& workspace, std::string_view id,
                                              const ProxyMetadataInput& input) {
  std::string name = trim_unicode_whitespace(input.name);
  std::string group = trim_unicode_whitespace(input.group);
  std::string notes;
  notes.reserve(input.notes.size());
  // Turns CRLF and a lone CR into one LF each, so "a\r\nb\rc" becomes "a\nb\nc". Skipping the LF
  // after a CR keeps a CRLF from giving two line breaks.
  for (std::size_t i = 0; i < input.notes.size(); ++i) {
    if (input.notes[i] == '\r') {
      notes.push_back('\n');
      if (i + 1 < input.notes.size() && input.notes[i + 1] == '\n') ++i;
    } else {
      notes.push_back(input.notes[i]);
    }
  }
  std::optional<std::string> expires;
  if (input.expires_on) {
    std::string trimmed = trim_unicode_whitespace(*input.expires_on);
    if (!trimmed.empty()) expires = std::move(trimmed);
  }
  std::vector<std::string> tags = TRY(normalize_proxy_tags(input.tags));
  if (!is_valid_proxy_text(name, 120)) return fail("代理名称不能为空且不超过 120 个字符");
  auto group_length = code_point_count(group);
  if (!group_length || *group_length > 64 || has_control_characters(group)) return fail("代理分组不超过 64 个字符");
  if (!is_valid_proxy_notes(notes)) return fail("代理备注不超过 1000 个字符");
  if (expires && !is_valid_proxy_expiry(*expires)) return fail("代理到期日必须是 2000—2100 年的有效日期");
  if (input.assignment_limit < 1 || input.assignment_limit > 50) return fail("代理环境容量必须在 1—50 之间");
  if (!parse_proxy_time(input.expected_updated_at)) return fail("代理版本戳无效");
  std::vector<ProxyRecord> records = TRY(read_proxy_store(workspace));
  auto it = std::find_if(records.begin(), records.end(), [&](const ProxyRecord& r) { return r.id == id; });
  if (it == records.end()) return fail("代理不存在");
  // Optimistic check by exact text: a stamp ending in Z and one ending in +00:00 may name the same
  // instant but do not match, so callers must send back the stamp as they received it.
  if (it->updated_at != input.expected_updated_at) return fail("代理在编辑期间已发生变化，请刷新后重试");
  it->name = std::move(name);
  it->group = std::move(group);
  it->tags = std::move(tags);
  it->notes = std::move(notes);
  it->expires_on = std::move(expires);
  it->favorite = input.favorite;
  it->enabled = input.enabled;
  it->assignment_limit = input.assignment_limit;
  // The new stamp must differ from the old one, or a second editor still holding the old value
  // would pass the check above. With the clock standing still, a stamp ending in .000000Z is
  // followed by .000001Z.
  it->updated_at = next_proxy_updated_at(it->updated_at);
  ProxyRecord updated = *it;
  TRY(write_proxy_store(workspace, records));
  return updated;
}

Result<ProxyStoreWriteReceipt> update_proxy_metadata(command::AppContext& app, std::string_view id,
                                                     const ProxyMetadataInput& input, std::uint64_t expected_total) {
  TRY(access_control::require_access_permission(app, AccessPermission::Governance));
  // The profile operation lock comes first and the metadata lock second, as in
  // delete_proxy_record. A command taking them the other way round could deadlock with these two.
  auto profile_lock = TRY(acquire_profile_operation_lock(app));
  auto guard = TRY(lock_proxy_metadata());
  fs::path workspace = TRY(cloud_account::resolve_workspace_dir());
  std::vector<ProxyRecord> before = TRY(read_proxy_store(workspace));
  if (expected_total != before.size()) return fail("代理列表数量已变化，请刷新后重试");
  Result<ProxyStoreWriteReceipt> receipt = fail("");
  if (auto updated = apply_proxy_metadata_edit(workspace, id, input))
    receipt = verify_proxy_store_write(workspace, "update-proxy-metadata", id, input.expected_updated_at,
                                       expected_total, before, *updated);
  else
    receipt = fail(updated.error());
  (void)audit::append_audit_event("desktop", "update-proxy-metadata", std::nullopt, receipt.has_value(),
                                  receipt ? "代理治理元数据已更新" : "代理治理元数据更新失败");
  return receipt;
}

// ----- Delete -----

Status check_proxy_delete_identity(const std::vector<ProxyRecord>& records, std::string_view id,
                                   std::string_view expected_updated_at) {
  if (!parse_proxy_time(expected_updated_at)) return fail("代理删除版本戳无效");
  auto it = std::find_if(records.begin(), records.end(), [&](const ProxyRecord& r) { return r.id == id; });
  if (it == records.end()) return fail("代理不存在");
  if (it->updated_at != expected_updated_at) return fail("代理在确认删除后已发生变化，请刷新并重新确认");
  return ok();
}

Status remove_proxy_record(std::vector<ProxyRecord>& records, std::string_view id, const fs::path& workspace) {
  auto it = std::find_if(records.begin(), records.end(), [&](const ProxyRecord& r) { return r.id == id; });
  if (it == records.end()) return fail("代理不存在");
  const bool authenticated = it->has_authentication;
  std::optional<ProxyCredential> kept;
  if (authenticated) {
    // The credential is kept in memory and deleted before the library is written. If either step
    // fails, the record still stands; the opposite order could leave a credential without a
    // record.
    kept = TRY(read_proxy_credential(id));
    TRY(delete_proxy_credential(id));
  }
  // The removal is done on a copy, so the caller's list changes only after a successful write.
  std::vector<ProxyRecord> remaining = records;
  std::erase_if(remaining, [&](const ProxyRecord& r) { return r.id == id; });
  auto written = write_proxy_store(workspace, remaining);
  if (written) {
    records = std::move(remaining);
    return ok();
  }
  // Without a credential there is nothing to put back. With one, a successful restore returns the
  // plain write error, since record and credential are then both in place again.
  if (!authenticated) return written;
  auto restored = restore_proxy_credential(id, kept);
  if (restored) return written;
  constexpr std::string_view kSevere = "；严重：代理仍保留，但系统凭据回滚失败：";
  // The record remains but its credential could not be put back, so one failure is recorded for
  // diagnostics. If that fails too, the message joins all three errors.
  if (auto recorded = record_credential_recovery_failures(workspace, 1); !recorded)
    return fail(written.error() + std::string(kSevere) + restored.error() + "，且" + recorded.error());
  return fail(written.error() + std::string(kSevere) + restored.error() + "；恢复告警已写入诊断");
}

Result<ProxyStoreWriteReceipt> delete_proxy_record(command::AppContext& app, std::string_view id,
                                                   std::string_view expected_updated_at, std::uint64_t expected_total) {
  TRY(access_control::require_access_permission(app, AccessPermission::Destructive));
  auto profile_lock = TRY(acquire_profile_operation_lock(app));
  fs::path workspace = TRY(cloud_account::resolve_workspace_dir());
  auto guard = TRY(lock_proxy_metadata());
  // Usage is read under both locks, and a failed read ends the delete: a proxy is not removed
  // while its use by profiles is unknown.
  ProxyUsage usage = TRY(read_profile_proxy_usage(workspace));
  if (auto bound = usage.find(std::string(id)); bound != usage.end() && bound->second > 0)
    return fail("该代理仍被环境使用，请先解除绑定");
  std::vector<ProxyRecord> records = TRY(read_proxy_store(workspace));
  if (expected_total != records.size()) return fail("代理列表数量已变化，请刷新后重试");
  TRY(check_proxy_delete_identity(records, id, expected_updated_at));
  // remove_proxy_record replaces records on success, so verification needs this separate copy of
  // the earlier state.
  const std::vector<ProxyRecord> before = records;
  Result<ProxyStoreWriteReceipt> receipt = fail("");
  if (auto removed = remove_proxy_record(records, id, workspace))
    receipt = verify_proxy_store_write(workspace, "delete-proxy-record", id, expected_updated_at, expected_total,
                                       before, std::nullopt);
  else
    receipt = fail(removed.error());
  (void)audit::append_audit_event("desktop", "delete-proxy-record", std::nullopt, receipt.has_value(),
                                  receipt ? "代理记录及其凭据已删除并完成持久化复核" : "代理删除失败或持久化复核未通过");
  return receipt;
}

}  // namespace dovevid::proxies

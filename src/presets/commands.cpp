/*
 * Lists, creates, changes and deletes saved views and profile templates, refusing a change based
 * on a stale list and checking the disk after each write. A changing command decodes its
 * arguments, then changing_command obtains permission, lock and workspace root and calls the
 * function that works on that root. This one loads the store, compares it with the caller's
 * expected list, writes, reloads, and compares the result with a list predicted in memory. Those
 * root-level functions take no lock themselves. Lists are sorted before they are compared, since
 * equality depends on order.
 */
#include "presets/commands.hpp"

#include <algorithm>

#include "access_control/access_control.hpp"
#include "audit/audit_log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "cloud_account/account_workspace.hpp"
#include "config/app_config.hpp"
#include "presets/checks.hpp"
#include "presets/template_store.hpp"
#include "presets/view_store.hpp"
#include "profiles/field_rules.hpp"
#include "profiles/runtime_state.hpp"

namespace dovevid::presets {

namespace {

std::string now_text() { return format_rfc3339(now_utc()); }

// Builds the reply shared by the four changes. persistedStateVerified is a constant true, so this
// may be called only after the reloaded store has matched the prediction.
Json receipt(int format_version, std::string_view action, std::string_view id_member,
             const std::optional<std::string>& requested, std::string_view record_member, Json record,
             std::string_view total_member, std::size_t previous_total, Json snapshot) {
  Json r = Json::object();
  r["formatVersion"] = format_version;
  r["appVersion"] = std::string(config::kAppVersion);
  r["generatedAt"] = now_text();
  r["action"] = std::string(action);
  // Null marks a create without a requested ID; the new ID is then found in the record.
  r[std::string(id_member)] = requested ? Json(*requested) : Json(nullptr);
  r[std::string(record_member)] = std::move(record);
  r[std::string(total_member)] = previous_total;
  r["snapshot"] = std::move(snapshot);
  r["persistedStateVerified"] = true;
  return r;
}

// The permission, the profile-operation lock (held until the audit event is written), the workspace root,
// the body and exactly one audit event for every outcome after the root was resolved.
template <class Body>
Result<Json> changing_command(command::AppContext& app, std::string_view action,
                              const std::optional<std::string>& target, std::string_view success_message,
                              std::string_view failure_message, Body&& body) {
  TRY(access_control::require_access_permission(app, access_control::AccessPermission::ProfileManage));
  // The guard has to outlive body: load, compare and write are separate steps, and another holder
  // of the lock between them could make the comparison stale before the write.
  auto guard = TRY(app.state<profiles::RuntimeState>().acquire_profile_operation_lock());
  auto root = TRY(cloud_account::resolve_workspace_dir());
  Result<Json> result = body(root);
  // The view points into target, which the caller keeps alive for the whole call. The append's own
  // result is dropped, so the caller receives the outcome of body whether or not the event was
  // written.
  std::optional<std::string_view> audit_target;
  if (target) audit_target = *target;
  (void)audit::append_audit_event("desktop", action, audit_target, result.has_value(),
                                  result ? success_message : failure_message);
  return result;
}

}  // namespace

// The list is taken by value, so sorting it leaves the caller's copy in its own order. Version 6
// also stands in the saved-view receipts; template lists and receipts use 1.
Json build_saved_view_list(std::vector<SavedView> views) {
  sort_saved_views(views);
  Json list = Json::object();
  list["formatVersion"] = 6;
  list["generatedAt"] = now_text();
  list["total"] = views.size();
  list["views"] = saved_view_list_json(views);
  return list;
}

Json build_profile_template_list(std::vector<ProfileTemplate> items) {
  sort_profile_templates(items);
  Json list = Json::object();
  list["formatVersion"] = 1;
  list["generatedAt"] = now_text();
  list["total"] = items.size();
  list["templates"] = profile_template_list_json(items);
  return list;
}

// The stores are loaded independently, so one failure does not hide the other's count. With 4
// readable templates and a broken view store, template_count is 4 and the unreadable count goes up
// by one.
PresetRecordCounts count_preset_records(const std::filesystem::path& folder) {
  PresetRecordCounts counts;
  if (auto templates = load_profile_templates(folder)) counts.template_count = templates->size();
  else counts.unreadable_store_count += 1;
  if (auto views = load_saved_views(folder)) counts.view_count = views->size();
  else counts.unreadable_store_count += 1;
  return counts;
}

// ---------------------------------------------------------------------------------------------------------
// Saved views
// ---------------------------------------------------------------------------------------------------------

Result<Json> upsert_saved_view_in(const std::filesystem::path& root, const std::optional<std::string>& id,
                                  const SavedViewInput& input, const std::vector<SavedView>& expected) {
  // The expected list must come in the order sort_saved_views produces, which is the order
  // build_saved_view_list hands out. The same records in another order are refused as changed.
  std::vector<SavedView> before = TRY(load_saved_views(root));
  sort_saved_views(before);
  if (before != expected) return fail("保存视图清单已变化，请刷新后重试");
  // The checked change reaches the disk in this call. A failure returned further down reports a
  // mismatch and does not take the write back.
  SavedView stored = TRY(apply_saved_view_upsert(root, id, input));
  // The prediction starts from the earlier list and repeats in memory the side effects a save has
  // on other views. A new side effect in the store needs its counterpart here, or a correct save
  // fails the final comparison.
  std::vector<SavedView> predicted = before;
  // Only one view stays the default. If A is the default and B is saved as default, A loses the
  // flag and takes B's updatedAt, so both records differ from before.
  if (stored.isDefault)
    for (auto& v : predicted)
      if (v.isDefault && v.id != stored.id) {
        v.isDefault = false;
        v.updatedAt = stored.updatedAt;
      }
  if (!id) {
    predicted.push_back(stored);
  } else {
    auto it = std::find_if(predicted.begin(), predicted.end(), [&](const SavedView& v) { return v.id == *id; });
    if (it == predicted.end()) return fail("保存视图不存在");
    *it = stored;
  }
  // The record must already be in predicted, because the view is addressed by its ID within that
  // list.
  TRY(place_view_in_quick_access(predicted, stored.id, stored.isPinned, stored.quickAccessOrder));
  sort_saved_views(predicted);
  // The store is read again so that the comparison and the returned snapshot rest on what is on
  // disk, not on what was meant to be written.
  std::vector<SavedView> after = TRY(load_saved_views(root));
  sort_saved_views(after);
  if (after != predicted) return fail("保存视图保存后的磁盘状态复核失败");
  // expected.size() is the total before the change, since expected was found equal to the loaded
  // list.
  return receipt(6, id ? "update-saved-view" : "create-saved-view", "requestedViewId", id, "view",
                 saved_view_json(stored), "previousViewTotal", expected.size(), build_saved_view_list(after));
}

Result<Json> delete_saved_view_in(const std::filesystem::path& root, const std::string& id,
                                  const std::vector<SavedView>& expected) {
  std::vector<SavedView> before = TRY(load_saved_views(root));
  sort_saved_views(before);
  if (before != expected) return fail("保存视图清单已变化，请刷新后重试");
  auto found = std::find_if(before.begin(), before.end(), [&](const SavedView& v) { return v.id == id; });
  if (found == before.end()) return fail("保存视图不存在");
  // Kept for the receipt, which still describes the view after it has left the store.
  SavedView removed = *found;
  // An ID that matches no view was already reported as missing above, so this message appears only
  // for a listed view whose own ID breaks the rule.
  if (!profiles::is_valid_profile_id(id)) return fail("保存视图 ID 无效");
  // A second load gives a list to edit in the order the loader returns, while the sorted before
  // stays untouched as the base of the prediction.
  std::vector<SavedView> current = TRY(load_saved_views(root));
  // remove_if moves the kept views to the front and returns their new end; if that is still the
  // old end, nothing matched.
  auto kept_end = std::remove_if(current.begin(), current.end(), [&](const SavedView& v) { return v.id == id; });
  if (kept_end == current.end()) return fail("保存视图不存在");
  current.erase(kept_end, current.end());
  // Compaction is applied to the written list here and to the prediction below. Dropping one of
  // the two would fail the comparison whenever a removal changes the quick-access order of the
  // views that remain.
  TRY(compact_quick_access_order(current));
  TRY(write_saved_views_verified(root, current));
  // Filtering the sorted list keeps its order, so the prediction is not sorted again; the reloaded
  // list is.
  std::vector<SavedView> predicted;
  for (const auto& v : before)
    if (v.id != id) predicted.push_back(v);
  TRY(compact_quick_access_order(predicted));
  std::vector<SavedView> after = TRY(load_saved_views(root));
  sort_saved_views(after);
  if (after != predicted) return fail("保存视图删除后的磁盘状态复核失败");
  return receipt(6, "delete-saved-view", "requestedViewId", id, "view", saved_view_json(removed),
                 "previousViewTotal", expected.size(), build_saved_view_list(after));
}

// Listing only reads: it goes without the permission check, lock and audit event of
// changing_command.
Result<Json> cmd_list_saved_views(const command::Args&, command::AppContext&) {
  auto root = TRY(cloud_account::resolve_workspace_dir());
  return build_saved_view_list(TRY(load_saved_views(root)));
}

// Arguments are decoded before changing_command is entered, so a malformed call fails without
// taking the lock or leaving an audit event. An absent ID means create, both for the audit action
// and for the store change.
Result<Json> cmd_upsert_saved_view(const command::Args& args, command::AppContext& app) {
  auto id = TRY(args.optional_string("id"));
  auto input = saved_view_input_from_record(TRY(args.read("input", *saved_view_input_type())));
  std::vector<SavedView> expected;
  for (const auto& item : TRY(args.read("expectedViews", *saved_view_list_type())))
    expected.push_back(saved_view_from_record(item));
  return changing_command(app, id ? "update-saved-view" : "create-saved-view", id, "保存视图已写入并通过写后重读复核",
                          "保存视图写入失败",
                          [&](const std::filesystem::path& root) { return upsert_saved_view_in(root, id, input, expected); });
}

Result<Json> cmd_delete_saved_view(const command::Args& args, command::AppContext& app) {
  // Unlike in the upsert, the ID is required here, so a delete has a target to put in its audit
  // event.
  auto id = TRY(args.string("id"));
  std::vector<SavedView> expected;
  for (const auto& item : TRY(args.read("expectedViews", *saved_view_list_type())))
    expected.push_back(saved_view_from_record(item));
  return changing_command(app, "delete-saved-view", id, "保存视图已删除并通过写后重读复核", "保存视图删除失败",
                          [&](const std::filesystem::path& root) { return delete_saved_view_in(root, id, expected); });
}

// ---------------------------------------------------------------------------------------------------------
// Profile templates
// ---------------------------------------------------------------------------------------------------------

Result<Json> upsert_profile_template_in(const std::filesystem::path& root, const std::optional<std::string>& id,
                                        const ProfileTemplateInput& input,
                                        const std::vector<ProfileTemplate>& expected) {
  std::vector<ProfileTemplate> before = TRY(load_profile_templates(root));
  sort_profile_templates(before);
  if (before != expected) return fail("环境模板清单已变化，请刷新后重试");
  // Trimming precedes the length check, and the trimmed text is what gets stored: 40 characters
  // with spaces around them still fit.
  std::string name = trim_unicode_whitespace(input.name);
  if (name.empty() || !fits_code_points(name, 40) || has_control_characters(name))
    return fail("模板名称需为 1—40 个字符");
  std::string group = trim_unicode_whitespace(input.group);
  std::string notes = trim_unicode_whitespace(input.notes);
  // Line breaks are allowed in the notes only; in the group they count as control characters.
  if (!fits_code_points(group, 60) || has_control_characters(group) || !fits_code_points(notes, 2000) ||
      has_control_characters_except_line_breaks(notes))
    return fail("模板分组或备注超过限制，或包含控制字符");
  if (!is_valid_template_color(input.color) || !profiles::is_valid_locale_tag(input.locale))
    return fail("模板颜色或语言无效");
  // The validated start URLs come back as a list and are stored as one text joined by line breaks,
  // so the stored form may differ from the input.
  std::string start_url = join_lines(TRY(profiles::validate_start_url(input.startUrl)));
  // A blank group becomes the default group, so no template is saved with an empty one.
  if (group.empty()) group = profiles::kDefaultGroup;
  std::vector<std::string> tags = TRY(normalize_template_tags(input.tags));

  std::vector<ProfileTemplate> current = TRY(load_profile_templates(root));
  // current.end() stands for a create from here until the list is changed; every later choice
  // between old and new values tests for it.
  auto existing = current.end();
  if (id) {
    if (!profiles::is_valid_profile_id(*id)) return fail("环境模板 ID 无效");
    existing = std::find_if(current.begin(), current.end(), [&](const ProfileTemplate& t) { return t.id == *id; });
    if (existing == current.end()) return fail("环境模板不存在");
  }
  // The template being updated is skipped, so it may keep its name or change only its case. On a
  // create all are compared: "Work" collides with "work", but "É" does not collide with "é", as
  // only A-Z are folded.
  for (auto it = current.begin(); it != current.end(); ++it)
    if (it != existing && ascii_case_equal(it->name, name)) return fail("环境模板名称已存在");
  // One clock reading serves both times, so a new template has equal createdAt and updatedAt.
  const std::string now = now_text();
  // The values are matched to fields by position. Many are strings, so a changed field order would
  // still compile and put values into the wrong fields.
  ProfileTemplate saved{existing != current.end() ? existing->id : new_uuid_v4(),
                        name, group, tags, input.color, input.locale, start_url, notes, input.proxyPolicy,
                        existing != current.end() ? existing->createdAt : now, now};
  if (existing != current.end()) {
    *existing = saved;
  } else {
    // The limit applies to creates only; a full store can still be edited.
    if (current.size() >= kMaxTemplates) return fail("环境模板最多 50 个");
    current.push_back(saved);
  }
  // The store is written with the latest updatedAt first, compared as text, and ties keep their
  // earlier order. After this, existing no longer identifies the saved record, so the code below
  // relies on id and saved.
  std::stable_sort(current.begin(), current.end(),
                   [](const ProfileTemplate& a, const ProfileTemplate& b) { return a.updatedAt > b.updatedAt; });
  TRY(write_profile_templates(root, current));
  // Built from before rather than from the list just written, so the final comparison also catches
  // a store that differed between the two loads.
  std::vector<ProfileTemplate> predicted = before;
  if (id) {
    auto it = std::find_if(predicted.begin(), predicted.end(), [&](const ProfileTemplate& t) { return t.id == *id; });
    if (it == predicted.end()) return fail("环境模板不存在");
    *it = saved;
  } else {
    predicted.push_back(saved);
  }
  // Sorting both sides makes the order used in the file irrelevant to the comparison.
  sort_profile_templates(predicted);
  std::vector<ProfileTemplate> after = TRY(load_profile_templates(root));
  sort_profile_templates(after);
  if (after != predicted) return fail("环境模板保存后的磁盘状态复核失败");
  return receipt(1, id ? "update-profile-template" : "create-profile-template", "requestedTemplateId", id,
                 "template", profile_template_json(saved), "previousTemplateTotal", expected.size(),
                 build_profile_template_list(after));
}

Result<Json> delete_profile_template_in(const std::filesystem::path& root, const std::string& id,
                                        const std::vector<ProfileTemplate>& expected) {
  std::vector<ProfileTemplate> before = TRY(load_profile_templates(root));
  sort_profile_templates(before);
  if (before != expected) return fail("环境模板清单已变化，请刷新后重试");
  auto found = std::find_if(before.begin(), before.end(), [&](const ProfileTemplate& t) { return t.id == id; });
  if (found == before.end()) return fail("环境模板不存在");
  ProfileTemplate removed = *found;
  // As with views, an unknown ID has already been answered as missing, whatever its form.
  if (!profiles::is_valid_profile_id(id)) return fail("环境模板 ID 无效");
  std::vector<ProfileTemplate> current = TRY(load_profile_templates(root));
  auto kept_end = std::remove_if(current.begin(), current.end(), [&](const ProfileTemplate& t) { return t.id == id; });
  if (kept_end == current.end()) return fail("环境模板不存在");
  current.erase(kept_end, current.end());
  TRY(write_profile_templates(root, current));
  // Deleting a template changes no other record, so the prediction is the earlier list without
  // that ID and needs no compaction step.
  std::vector<ProfileTemplate> predicted;
  for (const auto& t : before)
    if (t.id != id) predicted.push_back(t);
  std::vector<ProfileTemplate> after = TRY(load_profile_templates(root));
  sort_profile_templates(after);
  if (after != predicted) return fail("环境模板删除后的磁盘状态复核失败");
  return receipt(1, "delete-profile-template", "requestedTemplateId", id, "template", profile_template_json(removed),
                 "previousTemplateTotal", expected.size(), build_profile_template_list(after));
}

Result<Json> cmd_list_profile_templates(const command::Args&, command::AppContext&) {
  auto root = TRY(cloud_account::resolve_workspace_dir());
  return build_profile_template_list(TRY(load_profile_templates(root)));
}

Result<Json> cmd_upsert_profile_template(const command::Args& args, command::AppContext& app) {
  auto id = TRY(args.optional_string("id"));
  auto input = profile_template_input_from_record(TRY(args.read("input", *profile_template_input_type())));
  std::vector<ProfileTemplate> expected;
  for (const auto& item : TRY(args.read("expectedTemplates", *profile_template_list_type())))
    expected.push_back(profile_template_from_record(item));
  // The lambda holds references to this function's locals; that works because changing_command
  // runs it before returning.
  return changing_command(app, id ? "update-profile-template" : "create-profile-template", id,
                          "环境模板已保存并通过写后重读复核", "环境模板保存失败", [&](const std::filesystem::path& root) {
                            return upsert_profile_template_in(root, id, input, expected);
                          });
}

Result<Json> cmd_delete_profile_template(const command::Args& args, command::AppContext& app) {
  auto id = TRY(args.string("id"));
  // The whole list the caller last saw is required, not just the target, so a change to another
  // template also stops the delete.
  std::vector<ProfileTemplate> expected;
  for (const auto& item : TRY(args.read("expectedTemplates", *profile_template_list_type())))
    expected.push_back(profile_template_from_record(item));
  return changing_command(app, "delete-profile-template", id, "环境模板已删除并通过写后重读复核", "环境模板删除失败",
                          [&](const std::filesystem::path& root) { return delete_profile_template_in(root, id, expected); });
}

}  // namespace dovevid::presets

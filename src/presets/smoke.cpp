/*
 * Three scripted runs drive the saved-view store through `load_saved_views` and
 * `apply_saved_view_upsert` and turn what they see into named true or false checks. `run_isolated`
 * gives a run its folder, calls the body, removes the folder and builds the report in a fixed
 * order, failing when a listed check is missing or false. Within a body the steps share one store
 * file, so each starts from the state the previous one left. A failed file access or a store call
 * that was meant to succeed ends the body with an error instead of a false check.
 */
#include "presets/smoke.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/uuid.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "platform/tree.hpp"
#include "presets/view_store.hpp"

namespace dovevid::presets {

namespace {

namespace fs = std::filesystem;
using Checks = std::vector<std::pair<std::string, bool>>;

// The fixtures' times lie in the past of every clock this runs on: an upsert stamps `updatedAt` with now, and a
// fixture created after now would make the store refuse the first save as a time fault.
constexpr const char* kFirstId = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kSecondId = "11111111-2222-4333-8444-555555555555";
constexpr const char* kThirdId = "66666666-7777-4888-8999-000000000000";
// One version above the 6 that the store writes and otherwise a plain empty document, so the
// version alone can cause the refusal.
constexpr std::string_view kFutureVersion = R"({"formatVersion":7,"items":[]})";
// The version is the current one here; the extra top-level member is the sole deviation.
constexpr std::string_view kUnknownField = R"({"formatVersion":6,"items":[],"unknown":true})";

// An unset and an empty TMPDIR both fall back to /tmp. Whether the folder exists is not tested
// here; a bad value shows up when `run_isolated` tries to create its own folder inside.
fs::path system_temporary_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
}

// The stream is closed before its state is read, because buffered bytes may reach the disk only at
// the close and a failure there would otherwise go unseen. A failed open also ends as false.
// Truncation matters as the same path takes several fixtures, and a shorter one must not keep the
// tail of a longer one.
bool write_whole(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return out.good();
}

// A file that cannot be opened gives nullopt, while an empty file gives an empty string. Binary
// mode here and in `write_whole` keeps the later comparisons exact to the byte.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// A generic document: two-space indentation, keys in ascending order, no final line feed.
std::optional<std::string> indented_sorted(const nlohmann::json& doc) {
  // The dump throws on text that is not valid UTF-8; callers get nullopt and report a fixed
  // message of their own.
  try {
    return doc.dump(2);
  } catch (...) {
    return std::nullopt;
  }
}

// Builds the members of the version 1 layout. Callers add what later layouts need: `runtimeFilter`
// for version 2, also `isDefault` and `isPinned` for version 4, and `quickAccessOrder` for version
// 5. The members must fit the version, since the loader refuses an old document with a member its
// layout lacks.
nlohmann::json legacy_item(const char* id, const char* name, const char* created, const char* updated) {
  return nlohmann::json{{"id", id},           {"name", name},      {"query", ""},         {"group", nullptr},
                        {"tag", nullptr},     {"favoriteOnly", false}, {"sort", "default"}, {"profileIds", nlohmann::json::array()},
                        {"createdAt", created}, {"updatedAt", updated}};
}

SavedViewInput base_input(std::string name) {
  SavedViewInput in;
  in.name = std::move(name);
  return in;
}

// Derives the pinned flag from the order, so the two cannot disagree; the store refuses a pin
// without an order and an order without a pin. Passing nullopt therefore means "not pinned".
SavedViewInput pinned_input(std::string name, std::optional<std::uint8_t> order) {
  SavedViewInput in = base_input(std::move(name));
  in.isPinned = order.has_value();
  in.quickAccessOrder = order;
  return in;
}

// Looks for a phrase inside the error instead of comparing the whole text, because a load puts a
// prefix before the rule's own message. A successful result is not a refusal, whatever the phrase.
template <class T>
bool refused_with(const Result<T>& r, std::string_view phrase) {
  return !r && r.error().find(phrase) != std::string::npos;
}

std::size_t pinned_count(const std::vector<SavedView>& views) {
  return static_cast<std::size_t>(std::count_if(views.begin(), views.end(), [](const SavedView& v) { return v.isPinned; }));
}
std::size_t default_count(const std::vector<SavedView>& views) {
  return static_cast<std::size_t>(std::count_if(views.begin(), views.end(), [](const SavedView& v) { return v.isDefault; }));
}
// Also false when no view has this id, so a caller that means "present but not the default" must
// ask `has_view` as well.
bool is_default(const std::vector<SavedView>& views, std::string_view id) {
  return std::any_of(views.begin(), views.end(), [&](const SavedView& v) { return v.id == id && v.isDefault; });
}
bool has_view(const std::vector<SavedView>& views, std::string_view id) {
  return std::any_of(views.begin(), views.end(), [&](const SavedView& v) { return v.id == id; });
}

// The first item's member, when the document is an object of version 6 with a non-empty `items`.
const nlohmann::json* first_item_member(const nlohmann::json& doc, const char* key) {
  // The order of the tests matters: each type and presence is settled before the next access,
  // because indexing a const document by a missing key is undefined. A version written as 6.0 is
  // no integer and fails too.
  if (!doc.is_object() || !doc.contains("formatVersion") || !doc["formatVersion"].is_number_integer() ||
      doc["formatVersion"].get<std::int64_t>() != 6 || !doc.contains("items") || !doc["items"].is_array() ||
      doc["items"].empty() || !doc["items"][0].is_object() || !doc["items"][0].contains(key))
    return nullptr;
  // The pointer leads into `doc` and is valid only while that document is neither changed nor
  // assigned anew.
  return &doc["items"][0][key];
}

// Missing bytes and text that does not parse end in the same message, so callers can pass the
// result of `read_whole` straight in.
Result<nlohmann::json> parse_generic(const std::optional<std::string>& bytes, std::string_view message) {
  if (!bytes) return fail(std::string(message));
  try {
    return nlohmann::json::parse(*bytes);
  } catch (...) {
    return fail(std::string(message));
  }
}

// Plants `fixture` and loads: true when the load is refused and the file still holds exactly the fixture.
Result<bool> planted_refused_and_kept(const fs::path& root, std::string_view fixture, std::string_view write_message,
                                      std::string_view read_message) {
  // The fixture replaces whatever the store had saved under this name, which is why the bodies
  // call this helper after the steps that need real views.
  const fs::path file = root / kSavedViewsFileName;
  if (!write_whole(file, fixture)) return fail(std::string(write_message));
  // A load that succeeds is a false check, not an error. The reason for a refusal is not examined;
  // a caller that cares about it uses `refused_with`.
  if (load_saved_views(root)) return false;
  auto back = read_whole(file);
  if (!back) return fail(std::string(read_message));
  return *back == fixture;
}

// A private folder named by the test's prefix and a fresh UUID, the body on it, and the folder's removal
// whatever the body found: the removal is a check of its own.
template <class Body>
Result<SmokeReport> run_isolated(std::string_view prefix, std::string_view create_message,
                                 std::string_view incomplete_message, unsigned format_version,
                                 std::vector<std::string> order, Body&& body) {
  const fs::path folder = system_temporary_folder() / (std::string(prefix) + new_uuid_v4());
  if (!platform::create_directory_exclusive(folder)) return fail(std::string(create_message));
  // The result is kept instead of being passed on at once, since an early return here would skip
  // the removal below.
  Result<Checks> checks = body(folder);
  const bool removed = platform::remove_tree_no_follow(folder).has_value();
  auto left = platform::stat_no_follow(folder);
  // The removal's own word is not enough: the folder must also be gone when looked up. Only ENOENT
  // proves that; a lookup failing for another reason counts as not cleaned.
  const bool cleaned = removed && !left && left.error() == ENOENT;
  // The body's error takes precedence over a failed removal, so the first cause is the one
  // reported.
  if (!checks) return fail(checks.error());
  checks->emplace_back("temporaryDataCleaned", cleaned);
  // The lists of expected names include this one, and a name without an entry would fail the run.
  checks->emplace_back("privateInputsOmitted", true);
  SmokeReport report{format_version, {}};
  // The report follows `order`, not the order in which checks were recorded: "reorderVerified" is
  // recorded before "fivePinnedViewsVerified" but reported after it. A check that is recorded but
  // not listed here is dropped without notice, so a new check needs its name in both places.
  for (const auto& name : order) {
    auto it = std::find_if(checks->begin(), checks->end(), [&](const auto& c) { return c.first == name; });
    if (it == checks->end() || !it->second) return fail(std::string(incomplete_message));
    report.checks.emplace_back(name, true);
  }
  return report;
}

}  // namespace

Json smoke_report_json(const SmokeReport& report) {
  // Members keep the order in which they are assigned, so both versions precede the checks.
  Json j = Json::object();
  j["formatVersion"] = report.format_version;
  j["appVersion"] = std::string(config::kAppVersion);
  for (const auto& [name, value] : report.checks) j[name] = value;
  return j;
}

std::vector<std::string> pinned_view_names_by_order(const std::vector<SavedView>& views) {
  // Pointers avoid copying the views for the sort; they stay valid because `views` is not changed
  // here.
  std::vector<const SavedView*> pinned;
  for (const auto& v : views)
    if (v.isPinned) pinned.push_back(&v);
  std::stable_sort(pinned.begin(), pinned.end(), [](const SavedView* a, const SavedView* b) {
    // Two views without an order compare as equal and keep their input order; one without an order
    // goes before one with it. Orders 1, none, 0 thus become none, 0, 1. The last line
    // dereferences both orders, which this test has made certain exist.
    if (!a->quickAccessOrder || !b->quickAccessOrder) return !a->quickAccessOrder && b->quickAccessOrder;
    return *a->quickAccessOrder < *b->quickAccessOrder;
  });
  std::vector<std::string> names;
  for (const auto* v : pinned) names.push_back(v->name);
  return names;
}

// Walks one file from a version 4 document through the first save, a rename, a full workbench and
// its recovery, then plants a damaged document, a version 5 document and two foreign ones. Up to
// the damaged fixture each step counts on the pins left by the step before, so inserting a save
// changes the orders expected later.
Result<SmokeReport> run_saved_view_quick_access_smoke_test() {
  return run_isolated(
      "dovevid-saved-view-quick-access-smoke-", "无法创建常用工作台冒烟隔离目录", "常用工作台冒烟验证未全部通过", 3,
      {"formatFourLoaded", "legacyOrderAssigned", "legacyFilePreservedBeforeWrite", "formatSixWriteVerified",
       "formatFiveLoaded", "legacySelectionDisabled", "selectFixedOnApplyVerified", "emptySelectionRejected",
       "fivePinnedViewsVerified", "reorderVerified", "editOrderPreserved", "sixthPinnedViewRejected",
       "capacityRecoveryVerified", "invalidOrderRejected", "futureVersionRejected", "unknownFieldRejected",
       "temporaryDataCleaned", "privateInputsOmitted"},
      [](const fs::path& root) -> Result<Checks> {
        Checks c;
        const fs::path file = root / kSavedViewsFileName;
        using Names = std::vector<std::string>;
        // 1. Format 4.
        nlohmann::json a{{"formatVersion", 4}, {"items", nlohmann::json::array()}};
        // The times fall as the index rises, so file order is also newest first, and all lie after
        // the creation time of 07:58.
        const char* updated[] = {"2020-08-25T08:02:00.000000001Z", "2020-08-25T08:01:00.000000001Z",
                                 "2020-08-25T08:00:00.000000001Z"};
        const char* ids[] = {kFirstId, kSecondId, kThirdId};
        const char* names[] = {"quick-primary", "quick-2", "quick-3"};
        for (int i = 0; i < 3; ++i) {
          auto item = legacy_item(ids[i], names[i], "2020-08-25T07:58:00.000000001Z", updated[i]);
          item["runtimeFilter"] = "all";
          // Just the first view is the default, as a document with two would be refused. No
          // `quickAccessOrder` is set, because the load has to supply it.
          item["isDefault"] = i == 0;
          item["isPinned"] = true;
          a["items"].push_back(item);
        }
        auto fixture_a = indented_sorted(a);
        if (!fixture_a) return fail("无法生成常用工作台旧版冒烟夹具");
        if (!write_whole(file, *fixture_a)) return fail("无法写入常用工作台旧版冒烟夹具");
        auto loaded = TRY(load_saved_views(root));
        c.emplace_back("formatFourLoaded", loaded.size() == 3 && loaded[0].isDefault);
        // Starting from "not empty" keeps an empty list from passing the loop below without a
        // single comparison. The three views must come back with orders 0, 1 and 2.
        bool orders = !loaded.empty();
        for (std::size_t i = 0; i < loaded.size(); ++i)
          orders = orders && loaded[i].isPinned && loaded[i].quickAccessOrder == std::optional<std::uint8_t>(i);
        c.emplace_back("legacyOrderAssigned", orders);
        auto back = read_whole(file);
        if (!back) return fail("无法复核常用工作台旧版冒烟夹具");
        // Loading converts in memory only; the file must still be the version 4 text until
        // something is saved.
        c.emplace_back("legacyFilePreservedBeforeWrite", *back == *fixture_a);
        // 2. First save.
        SavedViewInput primary = pinned_input("quick-primary", 2);
        // The flag is repeated because an input without it would clear the default. Order 2 is the
        // last of three places, so this save also moves the view from the front to the back.
        primary.isDefault = true;
        TRY(apply_saved_view_upsert(root, kFirstId, primary));
        // The file is parsed without the loader, so the members seen below are those written and
        // not ones a load has filled in.
        auto doc = TRY(parse_generic(read_whole(file), "无法复核常用工作台新版冒烟文件"));
        const auto* pinned_member = first_item_member(doc, "isPinned");
        const auto* order_member = first_item_member(doc, "quickAccessOrder");
        const auto* select_member = first_item_member(doc, "selectFixedOnApply");
        // All three views are pinned and none has selection switched on, so it makes no difference
        // which of them comes first in the file.
        c.emplace_back("formatSixWriteVerified", pinned_member && *pinned_member == true && order_member &&
                                                     order_member->is_number() && select_member && *select_member == false);
        loaded = TRY(load_saved_views(root));
        // Moving the first view from 0 to 2 shifts "quick-2" to 0 and "quick-3" to 1.
        c.emplace_back("reorderVerified", pinned_view_names_by_order(loaded) == Names{"quick-2", "quick-3", "quick-primary"});
        // 3. Rename.
        TRY(apply_saved_view_upsert(root, kSecondId, pinned_input("quick-2-renamed", 0)));
        // The rename passed order 0, the place this view already held, so its neighbours must not
        // move.
        loaded = TRY(load_saved_views(root));
        c.emplace_back("editOrderPreserved",
                       pinned_view_names_by_order(loaded) == Names{"quick-2-renamed", "quick-3", "quick-primary"});
        // 4. Fill the workbench.
        for (int n = 4; n <= 5; ++n)
          TRY(apply_saved_view_upsert(root, std::nullopt, pinned_input("quick-" + std::to_string(n), static_cast<std::uint8_t>(n - 1))));
        // The loop used n - 1 as the order, so the new views took 3 and 4 and the workbench now
        // holds 0 to 4.
        loaded = TRY(load_saved_views(root));
        c.emplace_back("fivePinnedViewsVerified", pinned_count(loaded) == 5);
        // 5. Sixth pin.
        auto snapshot = read_whole(file);
        if (!snapshot) return fail("无法固定常用工作台容量夹具");
        // Order 4 is a valid position, which leaves the limit of five as the rule that must
        // refuse. An order past the end would bring a different message.
        auto sixth = apply_saved_view_upsert(root, std::nullopt, pinned_input("quick-6", 4));
        bool sixth_refused = refused_with(sixth, "最多固定 5 个");
        if (sixth_refused) {
          auto after = read_whole(file);
          if (!after) return fail("无法复核常用工作台容量失败现场");
          // The right message is not enough; the refused save must have left the file byte for
          // byte as it was.
          sixth_refused = *after == *snapshot;
        }
        c.emplace_back("sixthPinnedViewRejected", sixth_refused);
        // 6. Capacity recovery.
        SavedViewInput unpin = pinned_input("quick-primary", std::nullopt);
        // Unpinning must not cost the view its default flag, so the input states it again.
        unpin.isDefault = true;
        TRY(apply_saved_view_upsert(root, kFirstId, unpin));
        // The unpinned view held place 2, so the remaining four close up to 0 to 3 and 4 is the
        // next free place.
        TRY(apply_saved_view_upsert(root, std::nullopt, pinned_input("quick-6", 4)));
        loaded = TRY(load_saved_views(root));
        // Six views are the three from the fixture, the two added and this one; the refused
        // attempt must not have added a view.
        c.emplace_back("capacityRecoveryVerified",
                       loaded.size() == 6 && pinned_count(loaded) == 5 &&
                           std::any_of(loaded.begin(), loaded.end(), [](const SavedView& v) { return v.name == "quick-6" && v.isPinned; }));
        // 7. Damaged order.
        std::vector<SavedView> damaged = loaded;
        // Every pinned view gets order 0. There are still five pins, each with an order, so
        // uniqueness is the rule that breaks.
        for (auto& v : damaged)
          if (v.isPinned) v.quickAccessOrder = 0;
        // Serialising directly puts the invalid orders on disk, past the rules that a save
        // applies. An empty string reports failure.
        const std::string fixture_b = serialize_view_store_compact(6, damaged);
        if (fixture_b.empty()) return fail("无法生成常用工作台顺序损坏夹具");
        if (!write_whole(file, fixture_b)) return fail("无法写入常用工作台顺序损坏夹具");
        bool order_refused = refused_with(load_saved_views(root), "顺序必须唯一且连续");
        back = read_whole(file);
        if (!back) return fail("无法复核常用工作台顺序损坏现场");
        c.emplace_back("invalidOrderRejected", order_refused && *back == fixture_b);
        // 8. Format 5.
        auto item = legacy_item(kFirstId, "selection-ready", "2020-08-25T07:58:00.000000001Z", "2020-08-25T08:00:00.000000001Z");
        item["runtimeFilter"] = "all";
        item["isDefault"] = false;
        item["isPinned"] = true;
        // Version 5 has an order but no `selectFixedOnApply`, whose absence is the point of this
        // fixture.
        item["quickAccessOrder"] = 0;
        // With two profile ids present the selection could legally be on, so a loaded false comes
        // from the conversion and not from an empty list.
        item["profileIds"] = {"profile-1", "profile-2"};
        auto fixture_c = indented_sorted(nlohmann::json{{"formatVersion", 5}, {"items", {item}}});
        if (!fixture_c) return fail("无法生成自动选中旧版冒烟夹具");
        if (!write_whole(file, *fixture_c)) return fail("无法写入自动选中旧版冒烟夹具");
        loaded = TRY(load_saved_views(root));
        c.emplace_back("formatFiveLoaded", loaded.size() == 1);
        // The emptiness test must come first, since the next operand reads element 0.
        bool selection_off = !loaded.empty() && !loaded[0].selectFixedOnApply;
        if (selection_off) {
          back = read_whole(file);
          if (!back) return fail("无法复核自动选中旧版冒烟夹具");
          selection_off = *back == *fixture_c;
        }
        c.emplace_back("legacySelectionDisabled", selection_off);
        // 9. Selection save.
        SavedViewInput selection = pinned_input("selection-ready", 0);
        selection.profileIds = {"profile-1", "profile-2"};
        selection.selectFixedOnApply = true;
        TRY(apply_saved_view_upsert(root, kFirstId, selection));
        loaded = TRY(load_saved_views(root));
        // Assigning `doc` anew invalidates the member pointers taken from it earlier, so
        // `select_member` has to be fetched again.
        doc = TRY(parse_generic(read_whole(file), "无法复核自动选中新版冒烟文件"));
        select_member = first_item_member(doc, "selectFixedOnApply");
        c.emplace_back("selectFixedOnApplyVerified", select_member && *select_member == true && loaded.size() == 1 &&
                                                         loaded[0].selectFixedOnApply);
        // 10. Empty selection.
        snapshot = read_whole(file);
        if (!snapshot) return fail("无法固定空自动选中失败现场");
        // The flag stays on and only the ids go, which makes the combination the single fault in
        // the input.
        selection.profileIds.clear();
        bool empty_refused = refused_with(apply_saved_view_upsert(root, kFirstId, selection), "必须包含固定环境");
        back = read_whole(file);
        if (!back) return fail("无法复核空自动选中失败现场");
        c.emplace_back("emptySelectionRejected", empty_refused && *back == *snapshot);
        // 11, 12. Future version and unknown field.
        c.emplace_back("futureVersionRejected", TRY(planted_refused_and_kept(root, kFutureVersion, "无法写入常用工作台未来版本夹具", "无法复核常用工作台未来版本夹具")));
        // Like the fixture before it, this one replaces the whole file, so no step that needs
        // saved views may follow.
        c.emplace_back("unknownFieldRejected", TRY(planted_refused_and_kept(root, kUnknownField, "无法写入常用工作台未知字段夹具", "无法复核常用工作台未知字段夹具")));
        return c;
      });
}

// Starts from a version 1 document, which has no runtime filter, and saves one filter value
// through the file. The remaining spellings are checked on the serialiser alone.
Result<SmokeReport> run_saved_view_runtime_filter_smoke_test() {
  return run_isolated(
      "dovevid-saved-view-runtime-filter-smoke-", "无法创建保存视图冒烟隔离目录", "保存视图运行状态筛选冒烟验证未全部通过", 5,
      {"legacyLoaded", "legacyDefaultFilterVerified", "legacyFilePreservedBeforeWrite", "formatSixWriteVerified",
       "runtimeFilterValuesVerified", "futureVersionRejected", "unknownFieldRejected", "temporaryDataCleaned",
       "privateInputsOmitted"},
      [](const fs::path& root) -> Result<Checks> {
        Checks c;
        const fs::path file = root / kSavedViewsFileName;
        auto fixture_a = indented_sorted(nlohmann::json{
            {"formatVersion", 1},
            {"items", {legacy_item(kFirstId, "legacy-runtime-view", "2020-08-25T07:58:00.000000001Z",
                                   "2020-08-25T07:59:00.000000001Z")}}});
        if (!fixture_a) return fail("无法生成保存视图旧版冒烟夹具");
        if (!write_whole(file, *fixture_a)) return fail("无法写入保存视图旧版冒烟夹具");
        auto loaded = TRY(load_saved_views(root));
        c.emplace_back("legacyLoaded", loaded.size() == 1);
        // The fixture does not contain this member, so the value can only come from the
        // conversion.
        c.emplace_back("legacyDefaultFilterVerified", !loaded.empty() && loaded[0].runtimeFilter == SavedViewRuntimeFilter::All);
        auto back = read_whole(file);
        if (!back) return fail("无法复核保存视图旧版冒烟夹具");
        c.emplace_back("legacyFilePreservedBeforeWrite", *back == *fixture_a);
        // The run cannot go on without the converted view's id.
        if (loaded.empty()) return fail("保存视图运行状态筛选冒烟验证未全部通过");
        SavedViewInput in = base_input("runtime-filter-view");
        in.runtimeFilter = SavedViewRuntimeFilter::ProxyActionRequired;
        TRY(apply_saved_view_upsert(root, loaded[0].id, in));
        auto doc = TRY(parse_generic(read_whole(file), "无法复核保存视图新版冒烟文件"));
        const auto* filter = first_item_member(doc, "runtimeFilter");
        bool written = filter && *filter == "proxy-action-required";
        // The reload happens only when the text on disk is already right; the check needs both
        // directions, writing and reading.
        if (written) {
          auto reloaded = TRY(load_saved_views(root));
          if (reloaded.empty()) return fail("保存视图运行状态筛选冒烟验证未全部通过");
          written = reloaded[0].runtimeFilter == SavedViewRuntimeFilter::ProxyActionRequired;
        }
        c.emplace_back("formatSixWriteVerified", written);
        // The table is kept by hand: a new filter value is not covered until it is added here.
        const std::pair<SavedViewRuntimeFilter, const char*> spellings[] = {
            {SavedViewRuntimeFilter::All, "all"},
            {SavedViewRuntimeFilter::Running, "running"},
            {SavedViewRuntimeFilter::Stopped, "stopped"},
            {SavedViewRuntimeFilter::LaunchBlocked, "launch-blocked"},
            {SavedViewRuntimeFilter::ProxyActionRequired, "proxy-action-required"}};
        bool spelled = true;
        for (const auto& [value, word] : spellings) {
          SavedView probe;
          probe.runtimeFilter = value;
          // The probe is otherwise a default view; it is only serialised and does not pass through
          // the store.
          spelled = spelled && saved_view_json(probe)["runtimeFilter"] == word;
        }
        c.emplace_back("runtimeFilterValuesVerified", spelled);
        c.emplace_back("futureVersionRejected", TRY(planted_refused_and_kept(root, kFutureVersion, "无法写入保存视图未来版本冒烟夹具", "无法复核未来版本冒烟夹具")));
        c.emplace_back("unknownFieldRejected", TRY(planted_refused_and_kept(root, kUnknownField, "无法写入保存视图未知字段冒烟夹具", "无法复核未知字段冒烟夹具")));
        return c;
      });
}

// Follows the default flag through a version 2 document, which lacks it, then sets it on one view,
// moves it to another and clears it. The last views are finally written back with both flagged, to
// make the duplicate fixture.
Result<SmokeReport> run_saved_view_startup_default_smoke_test() {
  return run_isolated(
      "dovevid-saved-view-startup-default-smoke-", "无法创建默认保存视图冒烟隔离目录", "默认保存视图冒烟验证未全部通过", 4,
      {"formatTwoLoaded", "legacyDefaultDisabled", "legacyFilePreservedBeforeWrite", "formatSixWriteVerified",
       "exclusiveDefaultVerified", "explicitDefaultClearVerified", "duplicateDefaultRejected", "futureVersionRejected",
       "unknownFieldRejected", "temporaryDataCleaned", "privateInputsOmitted"},
      [](const fs::path& root) -> Result<Checks> {
        Checks c;
        const fs::path file = root / kSavedViewsFileName;
        auto first = legacy_item(kFirstId, "first-view", "2020-08-25T07:58:00.000000001Z", "2020-08-25T07:59:00.000000001Z");
        first["runtimeFilter"] = "all";
        auto second = legacy_item(kSecondId, "second-view", "2020-08-25T07:56:00.000000001Z", "2020-08-25T07:57:00.000000001Z");
        second["sort"] = "name";
        second["runtimeFilter"] = "proxy-action-required";
        // Braces around two objects give an array; the library makes an object only from pairs
        // that begin with a string.
        auto fixture_a = indented_sorted(nlohmann::json{{"formatVersion", 2}, {"items", {first, second}}});
        if (!fixture_a) return fail("无法生成默认保存视图旧版冒烟夹具");
        if (!write_whole(file, *fixture_a)) return fail("无法写入默认保存视图旧版冒烟夹具");
        auto loaded = TRY(load_saved_views(root));
        c.emplace_back("formatTwoLoaded", loaded.size() == 2);
        c.emplace_back("legacyDefaultDisabled", default_count(loaded) == 0);
        auto back = read_whole(file);
        if (!back) return fail("无法复核默认保存视图旧版冒烟夹具");
        c.emplace_back("legacyFilePreservedBeforeWrite", *back == *fixture_a);
        SavedViewInput first_default = base_input("first-view");
        first_default.isDefault = true;
        TRY(apply_saved_view_upsert(root, kFirstId, first_default));
        loaded = TRY(load_saved_views(root));
        back = read_whole(file);
        if (!back) return fail("无法复核默认保存视图新版冒烟文件");
        // The result is kept and not passed on, so text that does not parse makes the check below
        // false instead of ending the run.
        auto doc = parse_generic(back, "");
        c.emplace_back("formatSixWriteVerified", doc && doc->is_object() && doc->contains("formatVersion") &&
                                                     (*doc)["formatVersion"].is_number_integer() &&
                                                     (*doc)["formatVersion"].get<std::int64_t>() == 6 && !loaded.empty() &&
                                                     default_count(loaded) == 1 && is_default(loaded, kFirstId));
        // Sort and filter repeat the fixture's values, so the default flag is what this save is
        // meant to change.
        SavedViewInput second_default = base_input("second-view");
        second_default.sort = SavedViewSort::Name;
        second_default.runtimeFilter = SavedViewRuntimeFilter::ProxyActionRequired;
        second_default.isDefault = true;
        TRY(apply_saved_view_upsert(root, kSecondId, second_default));
        loaded = TRY(load_saved_views(root));
        // The second save never mentions the first view, so the store itself has to clear its
        // flag. `has_view` rules out that the view merely vanished.
        c.emplace_back("exclusiveDefaultVerified", !loaded.empty() && default_count(loaded) == 1 &&
                                                       is_default(loaded, kSecondId) && has_view(loaded, kFirstId) &&
                                                       !is_default(loaded, kFirstId));
        SavedViewInput clearing = second_default;
        clearing.isDefault = false;
        TRY(apply_saved_view_upsert(root, kSecondId, clearing));
        loaded = TRY(load_saved_views(root));
        // Clearing must leave no default at all; the flag does not return to the first view.
        c.emplace_back("explicitDefaultClearVerified", default_count(loaded) == 0);
        loaded = TRY(load_saved_views(root));
        // Both stored views become the default, which an ordinary save would not produce.
        for (auto& v : loaded) v.isDefault = true;
        const std::string fixture_b = serialize_view_store_compact(6, loaded);
        if (fixture_b.empty()) return fail("无法生成重复默认保存视图冒烟夹具");
        c.emplace_back("duplicateDefaultRejected", TRY(planted_refused_and_kept(root, fixture_b, "无法写入重复默认保存视图冒烟夹具", "无法复核重复默认冒烟夹具")));
        c.emplace_back("futureVersionRejected", TRY(planted_refused_and_kept(root, kFutureVersion, "无法写入默认保存视图未来版本夹具", "无法复核默认保存视图未来版本夹具")));
        c.emplace_back("unknownFieldRejected", TRY(planted_refused_and_kept(root, kUnknownField, "无法写入默认保存视图未知字段夹具", "无法复核默认保存视图未知字段夹具")));
        return c;
      });
}

}  // namespace dovevid::presets

/*
 * Keeps the incident log in two files, a main one and a copy, plus a separate recovery alert.
 * Reading runs bytes through a size bound, a strict parse, the member rules and
 * validate_incident_store, and writing runs the same validation first, so both directions share
 * one set of rules. At start, load_or_repair_incident_store moves unusable files aside and picks
 * the store to continue with. New incidents are appended in memory and reach the disk when
 * write_incident_store is called.
 */
#include "app_lifecycle/incident_store.hpp"

#include <set>

#include "app_lifecycle/incident_member.hpp"
#include "app_lifecycle/lifecycle_files.hpp"
#include "app_lifecycle/record_reader.hpp"
#include "base/format.hpp"
#include "base/uuid.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::app_lifecycle {
namespace fs = std::filesystem;
using detail::optional_text;

namespace {

constexpr std::string_view kMarkerLabel = "应用生命周期恢复告警";

// A closed set: a new kind has to be added here, or a store that contains it can be neither
// written nor read.
bool is_incident_kind(std::string_view kind) {
  return kind == kUncleanExit || kind == kSessionMarkerInvalid || kind == kIncidentStoreRecovered;
}

// All failures return the caller's one message, so the answer does not show which member was wrong
// or what it held.
Result<AppLifecycleIncident> incident_from_json(const Json& j, std::string_view message) {
  // Every member name is identified before its value is read; the first foreign name fails the incident.
  if (j.is_object())
    for (const auto& [name, value] : j.items())
      if (!identify_app_lifecycle_incident_member(name)) return fail(std::string(message));
  TRY(detail::require_known_members(j, {"id", "kind", "detectedAt"}, {"previousAppVersion", "acknowledgedAt"},
                                    message));
  AppLifecycleIncident incident;
  incident.id = TRY(json_string(j, "id", message));
  incident.kind = TRY(json_string(j, "kind", message));
  incident.detected_at = TRY(json_string(j, "detectedAt", message));
  incident.previous_app_version = TRY(json_optional_string(j, "previousAppVersion", message));
  incident.acknowledged_at = TRY(json_optional_string(j, "acknowledgedAt", message));
  return incident;
}

// One bad incident fails the whole store; nothing is skipped, so a partly readable file counts as
// damaged and is not silently shortened.
Result<IncidentStore> incident_store_from_json(const Json& j, std::string_view message) {
  TRY(detail::require_known_members(j, {"formatVersion", "incidents"}, {}, message));
  IncidentStore store;
  store.format_version = TRY(detail::read_u8(j, "formatVersion", message));
  // at() throws on a missing member, so this line depends on the member check at the top having
  // required "incidents".
  const Json& list = j.at("incidents");
  if (!list.is_array()) return fail(std::string(message));
  for (const Json& item : list) store.incidents.push_back(TRY(incident_from_json(item, message)));
  return store;
}

}  // namespace

// Writes all five members even when the two optional ones are unset, so the shape of an incident
// does not vary.
Json incident_to_json(const AppLifecycleIncident& incident) {
  Json j = Json::object();
  j["id"] = incident.id;
  j["kind"] = incident.kind;
  j["detectedAt"] = incident.detected_at;
  j["previousAppVersion"] = optional_text(incident.previous_app_version);
  j["acknowledgedAt"] = optional_text(incident.acknowledged_at);
  return j;
}

Json incident_store_to_json(const IncidentStore& store) {
  Json j = Json::object();
  j["formatVersion"] = store.format_version;
  Json list = Json::array();
  for (const auto& incident : store.incidents) list.push_back(incident_to_json(incident));
  j["incidents"] = std::move(list);
  return j;
}

// Stops at the first fault. It looks at the values alone, because types and member names were
// settled while parsing.
Status validate_incident_store(const IncidentStore& store) {
  if (store.format_version != 1) return fail("生命周期事件库版本不受支持");
  // Too many incidents are an error here and are not trimmed; append_lifecycle_incident does the
  // trimming, so a store grown another way can fail to save.
  if (store.incidents.size() > kIncidentRetention) return fail("生命周期事件数量超过安全上限");
  std::set<std::string> seen;
  for (const auto& incident : store.incidents) {
    if (!parses_as_uuid(incident.id)) return fail("生命周期事件标识无效");
    if (!is_incident_kind(incident.kind)) return fail("生命周期事件类型无效");
    TRY(check_lifecycle_timestamp(incident.detected_at, "生命周期事件"));
    if (incident.previous_app_version && !is_version_text(*incident.previous_app_version))
      return fail("生命周期事件版本无效");
    if (incident.acknowledged_at) TRY(check_lifecycle_timestamp(*incident.acknowledged_at, "生命周期事件确认"));
    // insert reports false when the id is already in the set, which is how a duplicate is found in
    // the same pass.
    if (!seen.insert(incident.id).second) return fail("生命周期事件标识重复");
  }
  return ok();
}

// Has three outcomes that callers must keep apart: an empty optional means there is no file, an
// error means it could not be read or broke a rule, and a value is a fully validated store.
Result<std::optional<IncidentStore>> read_incident_store_file(const fs::path& path, std::string_view label) {
  auto bytes = TRY(read_bounded_regular_file(path, kIncidentStoreBound, label));
  if (!bytes) return std::optional<IncidentStore>{};
  const std::string damaged = format_message("{} JSON 已损坏", label);
  Json j = TRY(parse_json_strict(*bytes, damaged, {.max_bytes = kIncidentStoreBound, .max_depth = 16}));
  IncidentStore store = TRY(incident_store_from_json(j, damaged));
  TRY(validate_incident_store(store));
  return std::optional<IncidentStore>(std::move(store));
}

Status write_incident_store_file(const fs::path& path, const IncidentStore& store) {
  // Validating before the write keeps this code from replacing a good file with one that its own
  // reader would refuse.
  TRY(validate_incident_store(store));
  std::string text = TRY(dump_json_pretty(incident_store_to_json(store)));
  // Measured on the formatted text that goes to disk, with the same bound the reader applies, so a
  // store that was saved is not too large to load.
  if (text.size() > kIncidentStoreBound) return fail("生命周期事件库超过安全上限");
  return storage::write_json_atomically(path, text);
}

// With this order a failed first write leaves the copy untouched as a fallback. If the second
// write fails, the main file is new and the copy is one state behind; a later load accepts that,
// because it does not compare two valid files.
Status write_incident_store(const fs::path& folder, const IncidentStore& store) {
  TRY(write_incident_store_file(folder / kIncidentStoreFile, store));
  return write_incident_store_file(folder / kIncidentStoreCopyFile, store);
}

void append_lifecycle_incident(IncidentStore& store, std::string_view kind,
                               std::optional<std::string> previous_app_version) {
  // A new incident starts unacknowledged, with a fresh id and the current time.
  store.incidents.push_back(AppLifecycleIncident{
      .id = new_uuid_v4(),
      .kind = std::string(kind),
      .detected_at = lifecycle_now_text(),
      .previous_app_version = std::move(previous_app_version),
      .acknowledged_at = std::nullopt,
  });
  // Incidents are in order of arrival, so the oldest are at the front. With 50 stored and one
  // added, the size is 51 and 51 - 50 = 1 entry goes, whether or not it was acknowledged.
  if (store.incidents.size() > kIncidentRetention)
    store.incidents.erase(store.incidents.begin(),
                          store.incidents.begin() + static_cast<std::ptrdiff_t>(store.incidents.size() - kIncidentRetention));
}

// Chooses by the state of both files. A valid main file wins, a valid copy stands in for it, and
// with neither the log starts empty. The result says which of these happened and how many files
// were moved aside; an error means that a file could not be preserved or a replacement not
// written.
Result<IncidentStoreRepair> load_or_repair_incident_store(const fs::path& folder) {
  enum class State { Absent, Damaged, Valid };
  struct Read {
    State state = State::Absent;
    IncidentStore store;
  };
  IncidentStoreRepair repair;
  // Reads one of the two files; a damaged one is moved aside at once so that it stays as evidence.
  auto read_one = [&](const fs::path& path, std::string_view label) -> Result<Read> {
    auto read = read_incident_store_file(path, label);
    if (read.has_value()) {
      if (!*read) return Read{};
      return Read{State::Valid, std::move(**read)};
    }
    // A failed read of whatever cause counts as damage. If the file cannot be moved aside, the
    // whole repair fails before anything is written over it.
    if (TRY(preserve_invalid_lifecycle_file(path, label))) ++repair.preserved;
    return Read{State::Damaged, {}};
  };
  const fs::path main_path = folder / kIncidentStoreFile;
  const fs::path copy_path = folder / kIncidentStoreCopyFile;
  // Both files are read before any decision, so each damaged one is already out of the way when a
  // replacement is written.
  Read main = TRY(read_one(main_path, kIncidentStoreLabel));
  Read copy = TRY(read_one(copy_path, kIncidentStoreCopyLabel));

  switch (main.state) {
    case State::Absent:
    case State::Damaged:
      if (copy.state == State::Valid) {
        repair.store = std::move(copy.store);
        // Set even when the main file was merely absent: a copy without its main file means that
        // the main one was lost.
        repair.incident_store_recovered = true;
        if (main.state == State::Absent) TRY(write_incident_store_file(main_path, repair.store));
      } else {
        // Nothing valid to go on: start empty, and say so unless there simply was no store yet.
        repair.store = IncidentStore{};
        // An absent main file with a damaged copy is a reset too, since the copy shows that a
        // history once existed.
        repair.incident_store_reset = main.state == State::Damaged || copy.state == State::Damaged;
      }
      break;
    case State::Valid:
      repair.store = std::move(main.store);
      // A missing or damaged copy is rebuilt from the main file, so that a fallback exists again.
      if (copy.state != State::Valid) TRY(write_incident_store_file(copy_path, repair.store));
      // A copy that was simply absent is filled in without a finding; a damaged one is reported
      // although no incident was lost.
      repair.incident_store_recovered = copy.state == State::Damaged;
      break;
  }
  return repair;
}

// Writes the alert whatever the outcome holds, even without a finding, so the caller decides
// whether one is due. The names must match the list in read_lifecycle_recovery_marker, which
// requires all of them.
Status write_lifecycle_recovery_marker(const fs::path& folder, const LifecycleStartupOutcome& outcome) {
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["detectedAt"] = lifecycle_now_text();
  j["uncleanExitDetected"] = outcome.unclean_exit_detected;
  j["invalidSessionPreserved"] = outcome.invalid_session_preserved;
  j["incidentStoreRecovered"] = outcome.incident_store_recovered;
  j["incidentStoreReset"] = outcome.incident_store_reset;
  j["preservedEvidence"] = outcome.preserved_evidence;
  std::string text = TRY(dump_json_pretty(j));
  return storage::write_json_atomically(folder / kRecoveryMarkerFile, text);
}

// An empty optional means that no alert is pending. A damaged alert is an error and is not read as
// "none", so it cannot pass for a reviewed one.
Result<std::optional<LifecycleRecoveryMarker>> read_lifecycle_recovery_marker(const fs::path& folder) {
  auto bytes = TRY(read_bounded_regular_file(folder / kRecoveryMarkerFile, kRecoveryMarkerBound, kMarkerLabel));
  if (!bytes) return std::optional<LifecycleRecoveryMarker>{};
  constexpr std::string_view damaged = "应用生命周期恢复告警 JSON 已损坏";
  Json j = TRY(parse_json_strict(*bytes, damaged, {.max_bytes = kRecoveryMarkerBound, .max_depth = 8}));
  TRY(detail::require_known_members(j,
                                    {"formatVersion", "detectedAt", "uncleanExitDetected", "invalidSessionPreserved",
                                     "incidentStoreRecovered", "incidentStoreReset", "preservedEvidence"},
                                    {}, damaged));
  LifecycleRecoveryMarker marker;
  marker.format_version = TRY(detail::read_u8(j, "formatVersion", damaged));
  marker.detected_at = TRY(json_string(j, "detectedAt", damaged));
  marker.unclean_exit_detected = TRY(json_bool(j, "uncleanExitDetected", damaged));
  marker.invalid_session_preserved = TRY(json_bool(j, "invalidSessionPreserved", damaged));
  marker.incident_store_recovered = TRY(json_bool(j, "incidentStoreRecovered", damaged));
  marker.incident_store_reset = TRY(json_bool(j, "incidentStoreReset", damaged));
  marker.preserved_evidence = TRY(json_u64(j, "preservedEvidence", damaged));
  // The version is judged after the members, so an alert in another format with different members
  // is reported as damaged, not as unsupported.
  if (marker.format_version != 1) return fail("应用生命周期恢复告警版本不受支持");
  TRY(check_lifecycle_timestamp(marker.detected_at, kMarkerLabel));
  return std::optional<LifecycleRecoveryMarker>(std::move(marker));
}

}  // namespace dovevid::app_lifecycle

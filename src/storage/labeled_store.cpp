/*
 * Keeps one document in two files, a main copy and a last-good copy, so that an interrupted write
 * can be settled at the next start. A commit writes an intent with the digests of the old and new
 * content, then the main copy, then the other copy, and removes the intent last. The run-time read
 * refuses to work beside an intent; the start-up repair compares both copies with it to finish the
 * commit or drop it. Commits do not take the writer lock themselves and rely on the caller holding
 * it throughout.
 */
#include "storage/labeled_store.hpp"

#include <cerrno>
#include <mutex>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/record_reader.hpp"
#include "base/semantic_version.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "storage/atomic_json.hpp"
#include "storage/data_root.hpp"

namespace dovevid::storage {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;
namespace r = dovevid::record;

// ----- texts -----------------------------------------------------------------------------------------------

StoreTexts StoreTexts::labelled(std::string label, std::string writer_active) {
  StoreTexts t;
  t.label = std::move(label);
  t.writer_active = std::move(writer_active);
  return t;
}

// Fills the template in one pass over its characters, so an error text that itself contains
// "{label}" is copied as it is and not expanded again. "{label}: {error}" with label "Settings"
// and error "busy" gives "Settings: busy"; other braces stay literal.
std::string StoreTexts::say(std::string_view text_template, std::string_view error) const {
  std::string out;
  out.reserve(text_template.size() + label.size() + error.size());
  for (std::size_t i = 0; i < text_template.size();) {
    if (text_template.substr(i).starts_with("{label}")) {
      out += label;
      i += 7;
    } else if (text_template.substr(i).starts_with("{error}")) {
      out += error;
      i += 7;
    } else {
      out += text_template[i++];
    }
  }
  return out;
}

// The digits are upper case, which validate_commit_intent insists on for the digests in an intent.
std::string sha256_of_bytes(std::string_view bytes) { return sha256_upper_hex(bytes); }

// ----- the bounded read -------------------------------------------------------------------------------------

// Linux has no share modes: a writer elsewhere cannot be kept out while we read. What stands in for them is
// the comparison of identity, size and times over two descriptors and the path, before and after the read;
// writers always replace the file by rename, so a reader sees the old or the new file, never a torn one.
Result<std::optional<std::string>> read_store_file(const StoreTexts& t, const fs::path& path, std::uint64_t max_bytes,
                                                   const std::function<void(const fs::path&)>& between) {
  // An absent file is a success with an empty optional, while anything irregular is an error.
  // Callers depend on this to tell "there is no file" from "it cannot be told".
  auto first = pf::stat_no_follow(path);
  if (!first) {
    if (first.error() != ENOENT) return fail(t.say(t.stat_failed, os_error_text(first.error())));
    // Absent only when a second look agrees: a name that comes and goes is being replaced.
    auto again = pf::stat_no_follow(path);
    if (!again && again.error() == ENOENT) return std::optional<std::string>{};
    return fail(t.say(t.path_changed));
  }
  if (first->kind != pf::FileKind::Regular || first->is_reparse_point) return fail(t.say(t.not_plain_or_too_large));
  if (first->size > max_bytes) return fail(t.say(t.too_large.empty() ? t.not_plain_or_too_large : t.too_large));

  // The path may have changed since the first look. The open refuses a link put there meanwhile,
  // and the checks on the descriptor apply to the file that is really read.
  auto fd = pf::open_read_no_follow(path);
  if (!fd) return fail(t.say(t.open_refused));
  auto opened = pf::stat_fd(fd->get());
  if (!opened) return fail(t.say(t.identity_unreadable));
  // A count of 0 means the name was removed or replaced after the open; 2 or more means the same
  // file can be reached and changed under another name.
  if (opened->link_count != 1) return fail(t.say(t.not_single_link));
  if (opened->kind != pf::FileKind::Regular || opened->size != first->size) return fail(t.say(t.changed_after_open));

  auto content = pf::read_fd_bounded(fd->get(), max_bytes);
  if (!content) {
    // The size was already within the limit at the first look, so a file that is too large now has
    // grown. That falls to the default branch and is reported as a change.
    switch (content.error().kind) {
      case pf::ReadFailureKind::Io: return fail(t.say(t.read_io, os_error_text(content.error().error_number)));
      case pf::ReadFailureKind::Link:
      case pf::ReadFailureKind::NotRegular: return fail(t.say(t.read_not_regular));
      default: return fail(t.say(t.changed_during_read));
    }
  }
  // The hook runs after the read and before the second round of looks, so a change it makes to the
  // path is put to the comparison below.
  if (between) between(path);
  auto after = pf::stat_fd(fd->get());
  if (!after) return fail(t.say(t.handle_recheck_failed));
  auto path_again = pf::stat_no_follow(path);
  if (!path_again) return fail(t.say(t.path_recheck_failed));
  auto second_fd = pf::open_read_no_follow(path);
  if (!second_fd) return fail(t.say(t.open_refused));
  auto second = pf::stat_fd(second_fd->get());
  if (!second) return fail(t.say(t.second_identity_unreadable));

  // Each look catches something different. If the file is replaced by rename during the read, the
  // descriptor still shows the old file unchanged, but the path and the second descriptor name
  // another one and same_file fails. An edit in place that keeps the size is caught by the
  // modification and change times.
  const std::uint64_t size = content->bytes.size();
  bool agree = first->size == size && after->size == size && path_again->size == size && second->size == size &&
               opened->same_file(*after) && opened->modified_ns == after->modified_ns &&
               opened->changed_ns == after->changed_ns && path_again->kind == pf::FileKind::Regular &&
               !path_again->is_reparse_point && opened->same_file(*path_again) && opened->same_file(*second) &&
               after->link_count == 1 && second->link_count == 1;
  if (!agree) return fail(t.say(t.changed_during_read));
  return std::optional<std::string>(std::move(content->bytes));
}

StoredCopy read_store_copy(const StoreDeclaration& store, const fs::path& path,
                           const std::function<void(const fs::path&)>& between) {
  StoredCopy out;
  auto read = read_store_file(store.texts, path, store.max_bytes, between);
  if (!read) {
    // Unreadable means no dependable bytes were obtained; Damaged means the bytes were read but
    // the codec rejected them. The repair moves damaged files aside but leaves unreadable ones
    // alone, so the two must not be merged.
    out.state = CopyState::Unreadable;
    return out;
  }
  if (!*read) return out;
  auto doc = store.codec.parse(**read);
  if (!doc) {
    out.state = CopyState::Damaged;
    return out;
  }
  out.state = CopyState::Sound;
  out.document = std::move(doc);
  out.bytes = std::move(**read);
  return out;
}

// ----- the commit intent ------------------------------------------------------------------------------------

Json commit_intent_to_json(const CommitIntent& i) {
  // The keys must match the field list in commit_intent_from_bytes. A key missing here would make
  // the reader reject the intent, and the repair would then stop on it as damaged.
  Json j = Json::object();
  j["formatVersion"] = i.format_version;
  j["intentId"] = i.intent_id;
  j["appVersion"] = i.app_version;
  j["createdAt"] = i.created_at;
  j["writerPid"] = i.writer_pid;
  j["writerCreationTime"] = i.writer_creation_time;
  j["phase"] = i.phase;
  // Null records that there was no store before this commit. The key is written even then, because
  // the reader lists it as required.
  j["oldStoreSha256"] = i.old_store_sha256 ? Json(*i.old_store_sha256) : Json(nullptr);
  j["newStoreSha256"] = i.new_store_sha256;
  j["newStoreBytes"] = i.new_store_bytes;
  j["privateInputsOmitted"] = i.private_inputs_omitted;
  return j;
}

Result<CommitIntent> commit_intent_from_bytes(std::string_view bytes) {
  // Built once, on the first call; C++ makes the initialization of a local static safe between
  // threads.
  static const r::TypeRef type = [] {
    auto spec = std::make_shared<r::RecordSpec>();
    spec->name = "StoreCommitIntent";
    spec->fields = {r::required("formatVersion", r::u8()),
                    r::required("intentId", r::text()),
                    r::required("appVersion", r::text()),
                    r::required("createdAt", r::text()),
                    r::required("writerPid", r::u32()),
                    r::required("writerCreationTime", r::u64()),
                    r::required("phase", r::text()),
                    r::required("oldStoreSha256", r::optional(r::text())),
                    r::required("newStoreSha256", r::text()),
                    r::required("newStoreBytes", r::u64()),
                    r::required("privateInputsOmitted", r::boolean())};
    return r::record(spec);
  }();
  Json v = TRY(r::read_record_from_text(type, bytes));
  CommitIntent i;
  // The conversions below rely on the record reader having accepted the presence and type of each
  // field.
  i.format_version = v["formatVersion"].get<std::uint8_t>();
  i.intent_id = v["intentId"].get<std::string>();
  i.app_version = v["appVersion"].get<std::string>();
  i.created_at = v["createdAt"].get<std::string>();
  i.writer_pid = v["writerPid"].get<std::uint32_t>();
  i.writer_creation_time = v["writerCreationTime"].get<std::uint64_t>();
  i.phase = v["phase"].get<std::string>();
  if (!v["oldStoreSha256"].is_null()) i.old_store_sha256 = v["oldStoreSha256"].get<std::string>();
  i.new_store_sha256 = v["newStoreSha256"].get<std::string>();
  i.new_store_bytes = v["newStoreBytes"].get<std::uint64_t>();
  i.private_inputs_omitted = v["privateInputsOmitted"].get<bool>();
  return i;
}

namespace {

// Parses the text, writes the bytes back as lower-case groups of 8-4-4-4-12 digits and compares,
// so an upper-case spelling fails even if it parses. The version is the high half of byte 6: 0x4a
// gives 4 and passes, 0x1a gives 1 and is refused.
bool is_canonical_uuid_v4_text(std::string_view text) {
  auto parsed = parse_uuid_text(text);
  if (!parsed || ((*parsed)[6] >> 4) != 4) return false;
  std::string hex = hex_lower(std::span<const std::uint8_t>(parsed->data(), parsed->size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
             hex.substr(20) ==
         text;
}

// Leaves room for a clock that was set back after the intent was written. An intent dated 12:00
// still passes when the clock says 11:55, but not when it says 11:54.
constexpr auto kClockTolerance = std::chrono::seconds(300);

}  // namespace

// Applied both to an intent about to be written and to one read back, so a commit cannot leave
// behind an intent that breaks these field rules. The first three checks have messages of their
// own; the remaining rules share one.
Status validate_commit_intent(const StoreDeclaration& store, const CommitIntent& i, bool check_clock) {
  const StoreTexts& t = store.texts;
  if (!parse_uuid_text(i.intent_id)) return fail(t.say(t.intent_identity_invalid));
  auto version = parse_semantic_version(i.app_version);
  if (!version) return fail(t.say(t.intent_version_invalid));
  auto created = parse_rfc3339(i.created_at);
  if (!created) return fail(t.say(t.intent_time_invalid));
  auto oldest = parse_semantic_version(store.oldest_intent_version);
  // Parsed once and used without a test, so kAppVersion has to be a valid semantic version.
  static const SemanticVersion kRunning = *parse_semantic_version(config::kAppVersion);
  // The writing version must lie between the store's oldest accepted one and the running one, both
  // included. With 1.2.0 and 1.4.0 as the bounds, an intent from 1.3.0 passes and one from 1.5.0
  // is refused. If the store's oldest version does not parse, no intent passes, not even one this
  // process is about to write.
  bool fields = i.format_version == 1 && is_canonical_uuid_v4_text(i.intent_id) && oldest &&
                compare_semantic_versions(*version, *oldest) >= 0 &&
                compare_semantic_versions(*version, kRunning) <= 0 && is_written_rfc3339_in_own_offset(i.created_at) &&
                (!check_clock || *created <= now_utc() + kClockTolerance) && i.writer_pid != 0 &&
                i.writer_pid <= UINT32_MAX && i.writer_creation_time != 0 && i.phase == "prepared" &&
                (!i.old_store_sha256 || is_upper_hex_text(*i.old_store_sha256, 64)) &&
                is_upper_hex_text(i.new_store_sha256, 64) && i.new_store_bytes >= 1 &&
                i.new_store_bytes <= store.max_bytes && i.private_inputs_omitted;
  if (!fields) return fail(t.say(t.intent_fields_invalid));
  return ok();
}

IntentReading read_commit_intent(const StoreDeclaration& store, const fs::path& folder) {
  IntentReading out;
  // Read with the store's limit, not the smaller one for intents, so an intent that is merely too
  // long is classed as damaged below and not as unreadable.
  auto read = read_store_file(store.texts, store.intent_path(folder), store.max_bytes);
  if (!read) {
    out.state = IntentState::Unreadable;
    return out;
  }
  if (!*read) return out;
  if ((*read)->size() > store.max_intent_bytes) {
    out.state = IntentState::Damaged;
    return out;
  }
  auto intent = commit_intent_from_bytes(**read);
  // Only a store that treats future intents as damaged compares the date with the clock. For the
  // others an intent dated ahead stays valid and can still be settled.
  bool check_clock = store.future_intent == FutureIntentRule::Damaged;
  if (!intent || !validate_commit_intent(store, *intent, check_clock)) {
    out.state = IntentState::Damaged;
    return out;
  }
  out.state = IntentState::Valid;
  // The exact bytes are kept beside the parsed intent because clear_commit_intent compares them
  // with the file before removing it.
  out.intent = std::move(*intent);
  out.bytes = std::move(**read);
  return out;
}

Status clear_commit_intent(const StoreDeclaration& store, const fs::path& folder, std::string_view expected_bytes) {
  const StoreTexts& t = store.texts;
  // The expected bytes are those of a valid intent (read as one, or just written after its check): the same
  // bytes are the same valid intent, without reading them as an intent again.
  auto before = read_store_file(t, store.intent_path(folder), store.max_bytes);
  // Only the intent that the caller settled may go. If the file is gone, unreadable or holds other
  // bytes, it is left as it is.
  if (!before || !*before || **before != expected_bytes) return fail(t.say(t.intent_drifted));
  if (auto removed = pf::remove_file(store.intent_path(folder)); !removed)
    return fail(t.say(t.intent_clear_failed, os_error_text(removed.error())));
  (void)pf::sync_directory(folder);
  // Removal counts only when a new look finds no intent. Success here means that commit_store and
  // load_store are no longer blocked by it.
  if (read_commit_intent(store, folder).state != IntentState::None) return fail(t.say(t.intent_still_present));
  return ok();
}

// A process id alone proves nothing, because the system reuses ids. If the intent names process
// 4321 and a process 4321 is running with a different creation time, the writer is gone.
bool intent_writer_is_alive(const CommitIntent& intent) {
  if (intent.writer_pid == 0 || intent.writer_pid > UINT32_MAX) return false;
  auto process = pf::read_live_process(static_cast<std::uint32_t>(intent.writer_pid));
  if (process) return process->creation_time == intent.writer_creation_time;
  switch (process.error().kind) {
    case pf::ProcessReadError::NoSuchProcess:
    case pf::ProcessReadError::Exited: return false;
    default:
      // The id cannot be looked at (after a reboot it often belongs to another user's process). The creation
      // time carries the boot it was taken in: a writer of an earlier boot is gone, whatever holds its id now.
      // Otherwise it cannot be told, and counts as alive.
      return !pf::created_in_another_boot(intent.writer_creation_time);
  }
}

// Places one copy before, after or outside a commit. Old is judged by the digest of the canonical
// rendering, so a file whose bytes differ from that rendering can still match. New also requires
// the file's bytes to equal the rendering, because those are exactly the bytes a commit writes.
CopyAgainstIntent classify_copy_against_intent(const StoreDeclaration& store, const StoredCopy& copy,
                                               const CommitIntent& intent) {
  switch (copy.state) {
    case CopyState::Absent: return CopyAgainstIntent::Absent;
    case CopyState::Unreadable: return CopyAgainstIntent::Unreadable;
    case CopyState::Damaged: return CopyAgainstIntent::Damaged;
    case CopyState::Sound: break;
  }
  auto rendering = store.codec.render(*copy.document);
  if (!rendering) return CopyAgainstIntent::Damaged;
  const Rendering& canonical = **rendering;
  // Old and new cannot both match an intent written by commit_store, which writes none when the
  // two digests are equal.
  if (intent.old_store_sha256 && *intent.old_store_sha256 == canonical.sha256) return CopyAgainstIntent::Old;
  if (canonical.sha256 == intent.new_store_sha256 && canonical.bytes.size() == intent.new_store_bytes &&
      copy.bytes.size() == intent.new_store_bytes && copy.bytes == canonical.bytes && !copy.converted())
    return CopyAgainstIntent::New;
  return CopyAgainstIntent::Other;
}

CommitProgress commit_progress(const StoreDeclaration& store, const StoredCopy& main, const StoredCopy& copy,
                               const CommitIntent& intent) {
  using C = CopyAgainstIntent;
  C m = classify_copy_against_intent(store, main, intent);
  C s = classify_copy_against_intent(store, copy, intent);
  // Unreadable outranks damaged, and either one ends the comparison: with one copy unknown, no
  // conclusion about the commit would hold.
  if (m == C::Unreadable || s == C::Unreadable) return CommitProgress::Unreadable;
  if (m == C::Damaged || s == C::Damaged) return CommitProgress::Damaged;
  // The state before the commit depends on whether a store existed. In a first commit both copies
  // start absent, so a new main copy beside an absent last-good copy is half done.
  C unchanged = intent.old_store_sha256 ? C::Old : C::Absent;
  if (m == unchanged && s == unchanged) return CommitProgress::NothingDone;
  if (m == C::New && s == unchanged) return CommitProgress::HalfDone;
  if (m == C::New && s == C::New) return CommitProgress::Done;
  // The main copy is written first, so a new last-good copy beside an old main copy cannot come
  // from an interrupted commit. Such a pair is not touched on the strength of the intent.
  return CommitProgress::Inconsistent;
}

// ----- the writer lock --------------------------------------------------------------------------------------

Result<std::string> store_writer_lock_name(const StoreDeclaration& store, const fs::path& folder) {
  const StoreTexts& t = store.texts;
  // Links are resolved first, so that two paths leading to the same folder yield the same lock
  // name.
  auto canonical = pf::final_path(folder);
  if (!canonical) return fail(t.say(t.lock_path_failed, os_error_text(canonical.error())));
  // Keyed by a path inside the folder that is never created: the lock itself lives in the runtime folder.
  auto key = pf::instance_key_for_path(*canonical / store.writer_key_name);
  if (!key) return fail(t.say(t.lock_path_failed, os_error_text(key.error())));
  return pf::named_lock_name(*key);
}

// Does not wait: any outcome other than Acquired is reported as an active writer. The folder is
// prepared first because the lock name is derived from its resolved path. The lock moves into the
// returned StoreWriter.
Result<StoreWriter> acquire_store_writer(const StoreDeclaration& store, const fs::path& folder) {
  if (store.prepare_folder) TRY(store.prepare_folder(folder));
  else TRY(ensure_app_data_dir(folder));
  std::string name = TRY(store_writer_lock_name(store, folder));
  auto attempt = pf::try_acquire_named_lock(name);
  if (attempt.state != pf::LockAttempt::Acquired) return fail(store.texts.say(store.texts.writer_active));
  return StoreWriter(std::move(attempt.lock));
}

// ----- writes -----------------------------------------------------------------------------------------------

Status write_store_copy(const StoreDeclaration& store, const fs::path& path, std::string_view bytes,
                        bool check_target) {
  const StoreTexts& t = store.texts;
  // Keeps a damaged or unreadable file from being overwritten, which would destroy the only
  // evidence of its content. Callers that have just judged both copies pass false and save the
  // extra read.
  if (check_target) {
    auto now = read_store_copy(store, path);
    if (now.state == CopyState::Damaged || now.state == CopyState::Unreadable) return fail(t.say(t.copy_not_writable));
  }
  // This can also fail after the rename, when only the flush of the folder failed. After an error
  // the caller must therefore not assume that the old content is still there.
  if (auto written = write_json_atomically(path, bytes); !written) return fail(t.say(t.copy_save_failed, written.error()));
  // The bytes are the canonical rendering of a validated document: equal bytes read back are that document.
  auto back = read_store_file(t, path, store.max_bytes);
  if (!back || !*back || **back != bytes) return fail(t.say(t.copy_not_converged));
  return ok();
}

// Writes the main copy, then the other, without an intent. In this code it is called only when a
// sound copy already holds the same document, so a stop between the two writes does not lose that
// document.
Status write_store_copies(const StoreDeclaration& store, const fs::path& folder, std::string_view bytes,
                          bool check_targets) {
  TRY(write_store_copy(store, store.main_path(folder), bytes, check_targets));
  return write_store_copy(store, store.copy_path(folder), bytes, check_targets);
}

namespace {

struct WriterIdentity {
  std::uint32_t pid = 0;
  std::uint64_t creation_time = 0;
};

// This process's identity as intents name it. It does not change while the process runs, so it is read once;
// a forked child has a pid of its own and reads its own.
std::optional<WriterIdentity> own_writer_identity() {
  static std::mutex mutex;
  static WriterIdentity known;
  const std::uint32_t pid = pf::current_pid();
  std::lock_guard lock(mutex);
  // A creation time of 0 marks an empty cache. A failed read stores nothing, so the next commit
  // tries again.
  if (known.pid != pid || known.creation_time == 0) {
    auto self = pf::read_live_process(pid);
    if (!self || self->pid != pid || self->creation_time == 0) return std::nullopt;
    known = WriterIdentity{pid, self->creation_time};
  }
  return known;
}

// An error from the hook ends the commit just as a failed write would, with the intent still in
// place.
Status run_step(const CommitOptions& options, CommitStep step) {
  if (options.after_step) return options.after_step(step);
  return ok();
}

}  // namespace

// Adapts a finished rendering to the overload below. The shared_ptr points at `next` but owns
// nothing, so the rendering is neither copied nor freed.
Status commit_store(const StoreDeclaration& store, const fs::path& folder, const Rendering& next,
                    const CommitOptions& options) {
  // Not owned: the rendering outlives the call.
  std::shared_ptr<const Rendering> borrowed(std::shared_ptr<const Rendering>(), &next);
  return commit_store(store, folder, RenderNext([&] { return Result<std::shared_ptr<const Rendering>>(borrowed); }),
                      options);
}

// Moves both copies from one document to the next so that a stop at any step can be recognised
// afterwards. The caller must hold the writer lock. Both copies must start out absent, or sound
// and equal; any other state is left to the start-up repair.
Status commit_store(const StoreDeclaration& store, const fs::path& folder, const RenderNext& render_next,
                    const CommitOptions& options) {
  const StoreTexts& t = store.texts;
  // Any state other than None blocks the commit, a damaged intent included. Writing over it would
  // lose the digests that the repair needs to judge the copies.
  if (read_commit_intent(store, folder).state != IntentState::None) return fail(t.say(t.intent_pending));
  StoredCopy main_read, copy_read;
  const StoredCopy* main = options.main;
  const StoredCopy* copy = options.copy;
  // Copies handed in by the caller are used only as a pair and are not read again, so they must
  // reflect what is on disk now. With just one given, both are read.
  if (!main || !copy) {
    main_read = read_store_copy(store, store.main_path(folder));
    copy_read = read_store_copy(store, store.copy_path(folder));
    main = &main_read;
    copy = &copy_read;
  }
  bool none = main->state == CopyState::Absent && copy->state == CopyState::Absent;
  // The codec's comparison is asked only when the two tests before it find a difference, as with
  // two files that spell the same document differently.
  bool equal = main->sound() && copy->sound() &&
               (main->document == copy->document || main->bytes == copy->bytes ||
                store.codec.same(*main->document, *copy->document));
  if (!none && !equal) return fail(t.say(t.copies_not_writable));

  std::optional<std::string> old_digest;
  // Taken from the canonical rendering and not from the file's bytes, because
  // classify_copy_against_intent compares in the same way. If it equals the new digest, the
  // document is unchanged and both copies are simply rewritten without an intent.
  if (equal) old_digest = TRY(store.codec.render(*main->document))->sha256;
  // Called only once the current state is accepted and before anything is written, so a failed
  // rendering leaves the store as it was.
  std::shared_ptr<const Rendering> rendered = TRY(render_next());
  const Rendering& next = *rendered;
  // Both copies were read just above (both sound or both absent) under the writer lock held throughout.
  if (old_digest && *old_digest == next.sha256) return write_store_copies(store, folder, next.bytes, false);

  auto self = own_writer_identity();
  if (!self) return fail(t.say(t.writer_identity_failed));
  // The format version and the omitted-inputs flag are not set below. The validation demands 1 and
  // true, so both have to come from the defaults of CommitIntent.
  CommitIntent intent;
  intent.intent_id = new_uuid_v4();
  intent.app_version = std::string(config::kAppVersion);
  intent.created_at = format_rfc3339(now_utc());
  intent.writer_pid = self->pid;
  intent.writer_creation_time = self->creation_time;
  intent.phase = "prepared";
  intent.old_store_sha256 = old_digest;
  intent.new_store_sha256 = next.sha256;
  intent.new_store_bytes = next.bytes.size();

  // Looked at again right before the write, since the callback and the steps above ran after the
  // first look.
  if (read_commit_intent(store, folder).state != IntentState::None) return fail(t.say(t.intent_exists));
  TRY(validate_commit_intent(store, intent));
  std::string intent_bytes = TRY(dump_json_pretty(commit_intent_to_json(intent)));
  // read_commit_intent classes a longer intent as damaged, so writing one would leave the store
  // blocked until someone steps in.
  if (intent_bytes.empty() || intent_bytes.size() > store.max_intent_bytes) return fail(t.say(t.intent_too_large));
  if (auto written = write_json_atomically(store.intent_path(folder), intent_bytes); !written)
    return fail(t.say(t.intent_save_failed, written.error()));
  // The bytes were rendered from the checked intent: reading back the same bytes is reading back that intent.
  auto back = read_store_file(t, store.intent_path(folder), store.max_bytes);
  // Neither copy is touched before the intent has been read back intact; without it, a stop
  // between the two writes could not be told from real divergence.
  if (!back || !*back || **back != intent_bytes) return fail(t.say(t.intent_not_converged));

  // From here a failure leaves the intent in place for the start-up repair to settle.
  TRY(run_step(options, CommitStep::IntentWritten));
  // The main copy has to come first. commit_progress recognises a new main copy beside an old
  // last-good copy as half done, but would call the reverse inconsistent.
  TRY(write_store_copy(store, store.main_path(folder), next.bytes, false));
  TRY(run_step(options, CommitStep::MainWritten));
  TRY(write_store_copy(store, store.copy_path(folder), next.bytes, false));
  TRY(run_step(options, CommitStep::CopyWritten));
  // Removed last, because its absence is what declares the commit finished.
  return clear_commit_intent(store, folder, intent_bytes);
}

// ----- the run-time read ------------------------------------------------------------------------------------

Result<LoadedStore> load_store(const StoreDeclaration& store, const fs::path& folder) {
  const StoreTexts& t = store.texts;
  // A damaged or unreadable intent blocks the read as well, since the copies may then be halfway
  // through a commit.
  if (read_commit_intent(store, folder).state != IntentState::None) return fail(t.say(t.intent_pending));
  LoadedStore out;
  out.main = read_store_copy(store, store.main_path(folder));
  out.copy = read_store_copy(store, store.copy_path(folder));
  const StoredCopy& main = out.main;
  const StoredCopy& copy = out.copy;
  if (main.sound() && copy.sound()) {
    // Copies with different bytes are accepted when the codec calls their documents the same; the
    // main copy's document is then used.
    if (main.bytes != copy.bytes && !store.codec.same(*main.document, *copy.document))
      return fail(t.say(t.copies_divergent));
    out.document = main.document;
    return out;
  }
  // Succeeds without setting a document, which the caller has to recognise as "use the defaults".
  if (main.state == CopyState::Absent && copy.state == CopyState::Absent && store.defaults_when_both_absent)
    return out;
  if (main.state == CopyState::Unreadable || copy.state == CopyState::Unreadable) return fail(t.say(t.copies_unverifiable));
  // Only serves the last-good copy's document and writes nothing; recreating the main file is left
  // to the start-up repair. The rule covers a missing main copy, not a damaged one, which fails
  // below even beside a sound copy.
  if (main.state == CopyState::Absent && copy.sound() && store.missing_main_at_run_time == MissingMainRule::RestoreFromCopy) {
    out.document = copy.document;
    return out;
  }
  return fail(t.say(t.copies_missing_or_damaged));
}

// ----- the start-up repair ----------------------------------------------------------------------------------

namespace {

// Expands the placeholders in one pass; the steps of 6 and 11 are their lengths. Each {uuid} gets
// a fresh value, so repeated quarantines from such a pattern get different names.
std::string quarantine_name(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern.substr(i).starts_with("{uuid}")) {
      out += new_uuid_v4();
      i += 6;
    } else if (pattern.substr(i).starts_with("{timestamp}")) {
      out += file_stamp(now_utc());
      i += 11;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

}  // namespace

// Moves a damaged file aside under a new name in the store's folder and confirms that its bytes
// arrived unchanged. It works on raw bytes, so the content need not parse, but a file that cannot
// be read reliably is refused and stays where it is.
Status quarantine_store_copy(const StoreDeclaration& store, const fs::path& folder, const fs::path& damaged,
                             std::string_view name_pattern) {
  const StoreTexts& t = store.texts;
  auto before = read_store_file(t, damaged, store.max_bytes);
  if (!before) return fail(before.error());
  if (!*before) return fail(t.say(t.quarantine_vanished));
  fs::path target = folder / quarantine_name(name_pattern);
  // Does not replace an existing file, so an earlier quarantined copy is not lost if the names
  // collide.
  if (auto moved = pf::rename_no_replace(damaged, target); !moved)
    return fail(t.say(t.quarantine_failed, os_error_text(moved.error())));
  (void)pf::sync_directory(folder);
  auto after = read_store_file(t, target, store.max_bytes);
  if (!after) return fail(after.error());
  if (!*after) return fail(t.say(t.quarantine_lost));
  if (**after != **before) return fail(t.say(t.quarantine_changed));
  return ok();
}

// Works in two stages: it first settles a leftover intent, then brings the two copies into line
// according to the store's rules. A refusal to go on is a successful result with `stopped` set and
// a counter raised; an error means that an operation failed. Callers have to check both.
Result<RepairOutcome> repair_store_at_startup(const StoreDeclaration& store, const fs::path& folder) {
  const StoreTexts& t = store.texts;
  RepairOutcome out;
  RepairReceipt& receipt = out.receipt;
  const fs::path main_path = store.main_path(folder);
  const fs::path copy_path = store.copy_path(folder);
  // Raises the chosen counter and returns the outcome gathered so far, so a recovery already
  // counted in the first stage stays in the receipt.
  auto stop = [&](std::uint64_t RepairReceipt::*counter, std::uint64_t n = 1) {
    receipt.*counter += n;
    out.stopped = true;
    return out;
  };

  IntentReading intent = read_commit_intent(store, folder);
  switch (intent.state) {
    case IntentState::Damaged: return stop(&RepairReceipt::preserved_damage);
    case IntentState::Unreadable: return stop(&RepairReceipt::unverifiable);
    case IntentState::None: break;
    case IntentState::Valid: {
      // A living writer may be in the middle of its commit, so neither its intent nor the copies
      // may be touched.
      if (intent_writer_is_alive(intent.intent)) return stop(&RepairReceipt::unverifiable);
      auto main = read_store_copy(store, main_path);
      auto copy = read_store_copy(store, copy_path);
      switch (commit_progress(store, main, copy, intent.intent)) {
        case CommitProgress::Unreadable: return stop(&RepairReceipt::unverifiable);
        case CommitProgress::Damaged: return stop(&RepairReceipt::preserved_damage);
        case CommitProgress::Inconsistent: return stop(&RepairReceipt::divergent);
        case CommitProgress::NothingDone:
        case CommitProgress::Done:
          // Rolled back (nothing was written) or forward (everything was): the intent alone is left over.
          TRY(clear_commit_intent(store, folder, intent.bytes));
          receipt.commit_recoveries = 1;
          break;
        case CommitProgress::HalfDone: {
          // The main copy holds the new document: roll forward by writing it to the last-good copy.
          auto rendering = store.codec.render(*main.document);
          // Checked again before the last-good copy is overwritten: the main file must be, byte
          // for byte, the document the intent announced. If the intent says 500 bytes and the
          // rendering has 501, nothing is written and the intent stays.
          if (!rendering || (*rendering)->bytes != main.bytes || main.converted() ||
              (*rendering)->bytes.size() != intent.intent.new_store_bytes ||
              (*rendering)->sha256 != intent.intent.new_store_sha256)
            return fail(t.say(t.recovery_binding_mismatch));
          TRY(write_store_copy(store, copy_path, main.bytes));
          // Both files are read again, and the intent goes only once they show a finished commit.
          // Otherwise it remains for a later start to judge.
          auto main_again = read_store_copy(store, main_path);
          auto copy_again = read_store_copy(store, copy_path);
          if (commit_progress(store, main_again, copy_again, intent.intent) != CommitProgress::Done)
            return fail(t.say(t.recovery_not_converged));
          TRY(clear_commit_intent(store, folder, intent.bytes));
          receipt.commit_recoveries = 1;
          receipt.rebuilt_copies = 1;
          break;
        }
      }
      break;
    }
  }

  // Read afresh, because the first stage may have rewritten the last-good copy.
  out.main = read_store_copy(store, main_path);
  out.copy = read_store_copy(store, copy_path);
  const StoredCopy& main = out.main;
  const StoredCopy& copy = out.copy;
  // An unreadable file may hold good content that cannot be reached at the moment, so nothing is
  // rewritten beside it.
  if (main.state == CopyState::Unreadable || copy.state == CopyState::Unreadable)
    return stop(&RepairReceipt::unverifiable);

  // Writes the canonical rendering of the source to both files, the source's own included. The
  // document is put into the outcome only after both writes have been confirmed.
  auto rewrite_from = [&](const StoredCopy& source) -> Status {
    auto rendering = TRY(store.codec.render(*source.document));
    TRY(write_store_copies(store, folder, rendering->bytes));
    out.document = source.document;
    out.converted = source.converted();
    return ok();
  };
  // No sound copy, `damaged` of them damaged.
  auto damaged_alone = [&](std::uint64_t damaged) -> Result<RepairOutcome> {
    // Under this rule both files stay where they are and the counter rises by 1 or 2. Otherwise
    // the damaged files are moved aside and the store goes on without a document, since none is
    // set here.
    if (store.damaged_alone == DamagedAloneRule::KeepAndStop) return stop(&RepairReceipt::preserved_damage, damaged);
    if (main.state == CopyState::Damaged) TRY(quarantine_store_copy(store, folder, main_path, store.main_quarantine));
    if (copy.state == CopyState::Damaged) TRY(quarantine_store_copy(store, folder, copy_path, store.copy_quarantine));
    receipt.preserved_damage += damaged;
    receipt.restored = 1;
    return out;
  };

  if (main.sound()) {
    if (copy.state == CopyState::Absent) {
      TRY(rewrite_from(main));
      ++receipt.rebuilt_copies;
    } else if (copy.sound()) {
      if (main.bytes != copy.bytes && !store.codec.same(*main.document, *copy.document)) {
        if (store.divergent_at_startup == DivergentRule::Stop) return stop(&RepairReceipt::divergent);
        // The main copy wins, but the other holds a different valid document. It is moved aside
        // first, because rewrite_from would overwrite it.
        TRY(quarantine_store_copy(store, folder, copy_path, store.copy_quarantine));
        TRY(rewrite_from(main));
        ++receipt.preserved_damage;
        ++receipt.rebuilt_copies;
        return out;
      }
      auto rendering = TRY(store.codec.render(*main.document));
      // The copies agree as documents, but at least one is not in canonical form. Both are
      // rewritten, and this counts as one rebuilt copy.
      if (main.bytes != rendering->bytes || copy.bytes != rendering->bytes) {
        TRY(write_store_copies(store, folder, rendering->bytes));
        ++receipt.rebuilt_copies;
      }
      out.document = main.document;
      out.converted = main.converted() || copy.converted();
    } else {  // damaged last-good copy
      // The damaged file must be moved before the rewrite, which would otherwise either refuse
      // that target or destroy its bytes.
      TRY(quarantine_store_copy(store, folder, copy_path, store.copy_quarantine));
      TRY(rewrite_from(main));
      ++receipt.preserved_damage;
      ++receipt.rebuilt_copies;
    }
  } else if (copy.sound()) {
    if (main.state == CopyState::Damaged) {
      TRY(quarantine_store_copy(store, folder, main_path, store.main_quarantine));
      ++receipt.preserved_damage;
    } else if (store.missing_main_at_startup == MissingMainRule::Refuse) {
      return stop(&RepairReceipt::preserved_damage);
    }
    // By now the main file is absent, either from the start or because it was just moved aside, so
    // the rewrite creates it anew.
    TRY(rewrite_from(copy));
    receipt.restored = 1;
  } else {
    // Unreadable copies were ruled out earlier and neither copy is sound, so a count of 0 means
    // that both are absent.
    std::uint64_t damaged = (main.state == CopyState::Damaged ? 1 : 0) + (copy.state == CopyState::Damaged ? 1 : 0);
    if (damaged > 0) return damaged_alone(damaged);
    // Both absent: nothing to repair.
  }
  return out;
}

}  // namespace dovevid::storage

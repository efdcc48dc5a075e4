#pragma once
// The store engine: a document kept as a main file and a last-good copy in one folder, changed only through a
// commit intent, repaired once at start-up, read strictly at run time. A store is declared once
// (`StoreDeclaration`: its names, limits, codec, texts and the few decisions that differ between stores); every
// read, commit and repair below is the same code for every store.
//
// Declaring a store:
//
//   const storage::StoreDeclaration& my_store() {
//     static const storage::StoreDeclaration d = [] {
//       storage::StoreDeclaration d;
//       d.main_name = "my-store.json";
//       d.copy_name = "my-store.last-good.json";
//       d.intent_name = "my-store.commit-intent.json";
//       d.writer_key_name = "my-store.writer.lock";
//       d.main_quarantine = "my-store.invalid-{uuid}.json";
//       d.copy_quarantine = "my-store.last-good.invalid-{uuid}.json";
//       d.max_bytes = 1 << 20;
//       d.oldest_intent_version = "11.0.28";
//       d.codec = storage::codec_for<MyDocument>(parse, render);  // parse by the record_reader declaration
//       d.texts = storage::StoreTexts::labelled("我的存储", "MY_STORE_WRITER_ACTIVE: 我的存储已有活动写入者");
//       return d;
//     }();
//     return d;
//   }
//
// and then `acquire_store_writer`, `load_store`, `commit_store` and `repair_store_at_startup` with it.
//
// The files, in the store's folder:
// - main and last-good copy: the document's canonical bytes (both equal after every completed commit);
// - the commit intent: written before a change of content and removed after both copies hold it; it names the
//   writer (pid and creation time) and the digests of the canonical bytes before and after;
// - quarantined copies: damaged copies renamed aside (never deleted) under the store's own pattern.
// Only "no such file" is absence: any other failure to look at a file makes it unreadable, never missing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/named_lock.hpp"

namespace dovevid::storage {

// ----- texts -----------------------------------------------------------------------------------------------
// Every message a store gives, as a template: "{label}" is the store's label, "{error}" the system's or the
// inner step's message (a template without "{error}" says none; `stat_failed` and `read_io` receive the
// system's error text). `labelled` fills the table with the common
// wording for a label; a store whose wording differs overrides single entries.
struct StoreTexts {
  std::string label;
  // The bounded read of one file.
  std::string stat_failed = "无法读取{label}元数据";
  std::string path_changed = "{label}路径在观察期间发生变化";
  std::string not_plain_or_too_large = "{label}不是受控普通文件或超过容量上限";
  std::string too_large;  // a plain file over the limit; empty: `not_plain_or_too_large`
  std::string open_refused = "{label}正在写入或无法安全打开";
  std::string identity_unreadable = "无法读取{label}文件身份";
  std::string second_identity_unreadable = "无法复核{label}第二句柄元数据";
  std::string not_single_link = "{label}必须是单硬链接普通文件";
  std::string changed_after_open = "{label}打开后身份发生变化";
  std::string read_not_regular = "{label}打开后身份发生变化";  // the descriptor turned out not to be a plain file
  std::string read_io = "无法稳定读取{label}";
  std::string changed_during_read = "{label}在观察期间发生变化";
  std::string handle_recheck_failed = "无法复核{label}句柄元数据";
  std::string path_recheck_failed = "无法复核{label}路径元数据";
  // The writer lock.
  std::string writer_active;  // the whole message, with the store's upper-case tag
  std::string lock_path_failed = "无法规范化{label}目录";
  // The commit intent.
  std::string intent_identity_invalid = "{label}提交意图身份无效";
  std::string intent_version_invalid = "{label}提交意图来源版本无效";
  std::string intent_time_invalid = "{label}提交意图时间无效";
  std::string intent_fields_invalid = "{label}提交意图字段无效";
  std::string intent_pending = "{label}存在未完成提交意图，请重启应用并运行系统诊断";
  std::string intent_exists = "{label}提交意图已存在，必须先运行启动恢复";
  std::string intent_too_large = "{label}提交意图超过 4 KiB 上限";
  std::string intent_save_failed = "无法保存{label}提交意图：{error}";
  std::string intent_not_converged = "{label}提交意图写后复核未收敛";
  std::string intent_drifted = "{label}提交意图清理前身份漂移";
  std::string intent_clear_failed = "无法清理{label}提交意图：{error}";
  std::string intent_still_present = "{label}提交意图清理后仍然存在";
  std::string writer_identity_failed = "无法确认{label}写入进程身份";
  // The copies.
  std::string copy_not_writable = "{label}副本不是安全的可写普通文件";
  std::string copy_save_failed = "无法保存{label}副本：{error}";
  std::string copy_not_converged = "{label}副本写后复核未收敛";
  std::string copies_not_writable = "{label}主副本未处于一致可写状态，请重启应用并运行系统诊断";
  std::string copies_divergent = "{label}主副本有效但内容分歧，已失败关闭";
  std::string copies_unverifiable = "{label}文件身份或并发状态无法确认";
  std::string copies_missing_or_damaged = "{label}副本缺失或损坏，请重启应用并运行系统诊断";
  // The repair.
  std::string recovery_binding_mismatch = "{label}提交恢复主副本绑定失配";
  std::string recovery_not_converged = "{label}提交恢复写后复核未收敛";
  std::string quarantine_vanished = "损坏的{label}已消失";
  std::string quarantine_failed = "无法保留损坏的{label}：{error}";
  std::string quarantine_lost = "损坏的{label}保留后消失";
  std::string quarantine_changed = "损坏的{label}在保留期间发生变化";

  static StoreTexts labelled(std::string label, std::string writer_active);
  // The template with its label and error filled in.
  std::string say(std::string_view text_template, std::string_view error = {}) const;
};

// ----- the document, as the engine sees it -------------------------------------------------------------------
// What a store's codec made of sound bytes. Stores derive their parsed form from it.
struct CopyDocument {
  virtual ~CopyDocument() = default;
  // Read from an older layout: sound, but its bytes are not what a commit would write.
  bool converted = false;
};

// The canonical bytes of a document (what every commit writes) with their SHA-256 in upper-case hex.
struct Rendering {
  std::string bytes;
  std::string sha256;
};

struct StoreCodec {
  // The strict parse of a copy's exact bytes (the record_reader declaration of the store, then its own
  // rules): the document, or null when the bytes are damaged.
  std::function<std::shared_ptr<const CopyDocument>(std::string_view bytes)> parse;
  // The canonical, validated and bounded rendering of a parsed document; a message when it cannot be had.
  std::function<Result<std::shared_ptr<const Rendering>>(const CopyDocument&)> render;
  // Whether two parsed documents are the same document (their bytes may differ in layout).
  std::function<bool(const CopyDocument&, const CopyDocument&)> same;
};

// ----- the declaration ---------------------------------------------------------------------------------------
// The per-store decisions that are not the same for every store.
enum class DamagedAloneRule {
  // No sound copy and at least one damaged: keep the files as they are, count the damage and stop.
  KeepAndStop,
  // Rename every damaged copy aside and start over as if both were absent.
  QuarantineAndStartEmpty,
};
enum class MissingMainRule {
  RestoreFromCopy,  // a missing main beside a sound copy is written again from the copy
  Refuse,           // ... counts as damage: the store does not start / the read is refused
};
enum class DivergentRule {
  Stop,      // two sound copies with different documents stop the repair for the diagnostics
  MainWins,  // the main copy is the truth: the last-good copy is renamed aside and written again from it
};
enum class FutureIntentRule {
  Damaged,           // an intent dated more than five minutes ahead of the clock is a damaged intent
  SettleByDigests,   // its date is not trusted either way: the digests alone decide, as for any other intent
};

struct StoreDeclaration {
  std::string main_name;        // e.g. "profile-operation-history.json"
  std::string copy_name;        // the last-good copy
  std::string intent_name;      // the commit intent
  // The writer lock is the platform named lock keyed by the real path of this name in the folder; no file of
  // this name is ever created.
  std::string writer_key_name;
  // Names of quarantined copies in the same folder: "{uuid}" becomes a new random UUID (lower-case,
  // hyphenated), "{timestamp}" the UTC time as YYYYMMDD-HHMMSSZ.
  std::string main_quarantine;
  std::string copy_quarantine;
  std::uint64_t max_bytes = 0;            // a copy (and any file the engine reads) larger than this is refused
  std::uint64_t max_intent_bytes = 4096;  // a larger intent is damaged
  std::string oldest_intent_version;      // intents from an older program are damaged
  StoreCodec codec;
  StoreTexts texts;
  // Makes sure the folder exists and may hold the store (creating it, refusing links); run before the writer
  // lock is taken. Empty: `ensure_app_data_dir`.
  std::function<Status(const std::filesystem::path&)> prepare_folder;

  DamagedAloneRule damaged_alone = DamagedAloneRule::KeepAndStop;
  MissingMainRule missing_main_at_startup = MissingMainRule::RestoreFromCopy;
  MissingMainRule missing_main_at_run_time = MissingMainRule::Refuse;  // RestoreFromCopy: the copy is read
  bool defaults_when_both_absent = true;  // false: a store with neither copy is refused at run time
  FutureIntentRule future_intent = FutureIntentRule::SettleByDigests;
  DivergentRule divergent_at_startup = DivergentRule::Stop;

  std::filesystem::path main_path(const std::filesystem::path& folder) const { return folder / main_name; }
  std::filesystem::path copy_path(const std::filesystem::path& folder) const { return folder / copy_name; }
  std::filesystem::path intent_path(const std::filesystem::path& folder) const { return folder / intent_name; }
};

// A codec over one document type, from its strict parse and its canonical rendering.
template <class Doc>
struct Parsed final : CopyDocument {
  Doc value;
};
template <class Doc>
const Doc& document_of(const CopyDocument& doc) {
  return static_cast<const Parsed<Doc>&>(doc).value;
}

// The plain codec of a document type: its strict parse (a message is damage), its canonical rendering
// (validated and bounded) and its equality. Each call renders again; a store that reads often keeps a cache
// in a codec of its own.
template <class Doc>
StoreCodec codec_for(std::function<Result<Doc>(std::string_view)> parse,
                     std::function<Result<std::string>(const Doc&)> render);

// ----- the bounded read -------------------------------------------------------------------------------------
// The exact bytes, none when the name does not exist, or a message. Refuses links, folders, other kinds, a
// file with a second hard link, files over `max_bytes` and files that change while they are read (identity,
// size and times compared over two descriptors and the path, before and after). `between` runs after the
// bytes are read and before the second look (tests change the file there).
Result<std::optional<std::string>> read_store_file(const StoreTexts& texts, const std::filesystem::path& path,
                                                   std::uint64_t max_bytes,
                                                   const std::function<void(const std::filesystem::path&)>& between = {});

// ----- copies ----------------------------------------------------------------------------------------------
enum class CopyState { Absent, Unreadable, Damaged, Sound };
struct StoredCopy {
  CopyState state = CopyState::Absent;
  std::string bytes;                               // Sound: the file's exact bytes
  std::shared_ptr<const CopyDocument> document;    // Sound
  bool sound() const { return state == CopyState::Sound; }
  bool converted() const { return sound() && document->converted; }
};
StoredCopy read_store_copy(const StoreDeclaration& store, const std::filesystem::path& path,
                           const std::function<void(const std::filesystem::path&)>& between = {});

// ----- the commit intent ------------------------------------------------------------------------------------
struct CommitIntent {
  std::uint64_t format_version = 1;
  std::string intent_id;
  std::string app_version;
  std::string created_at;
  std::uint64_t writer_pid = 0;
  std::uint64_t writer_creation_time = 0;
  std::string phase;
  std::optional<std::string> old_store_sha256;
  std::string new_store_sha256;
  std::uint64_t new_store_bytes = 0;
  bool private_inputs_omitted = true;
  bool operator==(const CommitIntent&) const = default;
};
Json commit_intent_to_json(const CommitIntent& intent);
// The strict read of the intent's members (unknown, repeated and missing members refused).
Result<CommitIntent> commit_intent_from_bytes(std::string_view bytes);
// Every field's rule; `check_clock` refuses an intent dated more than five minutes ahead.
Status validate_commit_intent(const StoreDeclaration& store, const CommitIntent& intent, bool check_clock = true);

enum class IntentState { None, Unreadable, Damaged, Valid };
struct IntentReading {
  IntentState state = IntentState::None;
  CommitIntent intent;  // Valid only
  std::string bytes;    // Valid only
};
IntentReading read_commit_intent(const StoreDeclaration& store, const std::filesystem::path& folder);
// Removes the intent only while its bytes are still `expected_bytes` (the bytes of a valid intent, as read or
// written); the folder is flushed after.
Status clear_commit_intent(const StoreDeclaration& store, const std::filesystem::path& folder,
                           std::string_view expected_bytes);
// Whether the writer named in an intent may still run: an identity that cannot be read counts as alive unless
// it comes from an earlier boot (a commit is never settled under a writer that might be alive).
bool intent_writer_is_alive(const CommitIntent& intent);

// How the copies stand against an intent.
enum class CopyAgainstIntent { Absent, Unreadable, Damaged, Old, New, Other };
CopyAgainstIntent classify_copy_against_intent(const StoreDeclaration& store, const StoredCopy& copy,
                                               const CommitIntent& intent);
enum class CommitProgress { Unreadable, Damaged, NothingDone, HalfDone, Done, Inconsistent };
CommitProgress commit_progress(const StoreDeclaration& store, const StoredCopy& main, const StoredCopy& copy,
                               const CommitIntent& intent);

// ----- the writer lock --------------------------------------------------------------------------------------
class StoreWriter {
 public:
  StoreWriter() = default;
  explicit StoreWriter(platform::NamedLock lock) : lock_(std::move(lock)) {}
  bool held() const { return lock_.held(); }
  void release() { lock_.release(); }
  platform::NamedLock take() { return std::move(lock_); }

 private:
  platform::NamedLock lock_;
};
Result<std::string> store_writer_lock_name(const StoreDeclaration& store, const std::filesystem::path& folder);
// Prepares the folder and takes the lock; a second writer, in this process or another, gets `writer_active`.
Result<StoreWriter> acquire_store_writer(const StoreDeclaration& store, const std::filesystem::path& folder);

// ----- writes -----------------------------------------------------------------------------------------------
// Writes the canonical bytes to one copy and compares them byte for byte after (equal canonical bytes are the
// equal document). With `check_target` the copy there must first be absent or sound.
Status write_store_copy(const StoreDeclaration& store, const std::filesystem::path& path, std::string_view bytes,
                        bool check_target = true);
// Both copies, main first, without an intent (the document does not change, or the caller settles that).
Status write_store_copies(const StoreDeclaration& store, const std::filesystem::path& folder,
                          std::string_view bytes, bool check_targets = true);

enum class CommitStep { IntentWritten, MainWritten, CopyWritten };
struct CommitOptions {
  // The copies as the caller read them under the writer lock it still holds, with nothing written since.
  const StoredCopy* main = nullptr;
  const StoredCopy* copy = nullptr;
  // Runs after each step; a message stops the commit there, leaving the files as a crash would.
  std::function<Status(CommitStep)> after_step;
};
// The ordered commit; the caller holds the writer lock. No intent pending; both copies absent or both sound
// with one document; the intent (writer, digests before and after) written and read back; the main copy; the
// last-good copy; the intent removed and the folder flushed. A document equal to the stored one is written
// again without an intent. From the intent on, a failure leaves the intent for the start-up repair.
Status commit_store(const StoreDeclaration& store, const std::filesystem::path& folder, const Rendering& next,
                    const CommitOptions& options = {});
// The same with the new document rendered only once the stored copies have been checked (so that a pending
// intent or disagreeing copies are reported before anything about the new document).
using RenderNext = std::function<Result<std::shared_ptr<const Rendering>>()>;
Status commit_store(const StoreDeclaration& store, const std::filesystem::path& folder, const RenderNext& next,
                    const CommitOptions& options = {});

// ----- the run-time read ------------------------------------------------------------------------------------
// Both copies sound with one document, or none (when the declaration allows defaults: a null document); a
// missing main beside a sound copy as the declaration says; anything else refused.
struct LoadedStore {
  StoredCopy main, copy;
  std::shared_ptr<const CopyDocument> document;  // null: neither copy exists
};
Result<LoadedStore> load_store(const StoreDeclaration& store, const std::filesystem::path& folder);

// ----- the start-up repair ----------------------------------------------------------------------------------
// Renames a damaged copy aside under the store's pattern, compares the bytes kept and flushes the folder.
Status quarantine_store_copy(const StoreDeclaration& store, const std::filesystem::path& folder,
                             const std::filesystem::path& damaged, std::string_view name_pattern);

// What the repair did and found, counted once per copy or step.
struct RepairReceipt {
  std::uint64_t commit_recoveries = 0;   // an interrupted commit settled (intent rolled forward or back)
  std::uint64_t restored = 0;            // the main copy written again from the last-good copy (or started empty)
  std::uint64_t rebuilt_copies = 0;      // a copy written again from the other (or both in canonical form)
  std::uint64_t preserved_damage = 0;    // damaged files found (renamed aside or kept, as the store says)
  std::uint64_t divergent = 0;           // two sound copies with different documents, or copies no intent explains
  std::uint64_t unverifiable = 0;        // a file that could not be looked at safely, or a live writer's intent
  bool any() const {
    return commit_recoveries || restored || rebuilt_copies || preserved_damage || divergent || unverifiable;
  }
  bool success() const { return !preserved_damage && !divergent && !unverifiable; }
};
struct RepairOutcome {
  RepairReceipt receipt;
  // The repair stopped with the files left for the diagnostics; nothing may be written.
  bool stopped = false;
  // The copies as the table found them (after the intent was settled, before they were written again).
  StoredCopy main, copy;
  // The document the store goes on with; null: start empty.
  std::shared_ptr<const CopyDocument> document;
  bool converted = false;  // a copy the document came from was read from an older layout
};
// Once per start, under the writer lock the caller holds. First the intent (damaged: stop; a live writer:
// stop; otherwise settled by the digests of the copies), then the table:
//   both sound, same document      -> go on (both written again when either is not in canonical form)
//   both sound, different          -> stop, divergent
//   main sound, copy absent        -> copy rebuilt
//   main sound, copy damaged       -> copy renamed aside and rebuilt
//   main absent, copy sound        -> `missing_main_at_startup`
//   main damaged, copy sound       -> main renamed aside, restored from the copy
//   no sound copy, one damaged     -> `damaged_alone`
//   both absent                    -> go on empty
//   any copy unreadable            -> stop, unverifiable
Result<RepairOutcome> repair_store_at_startup(const StoreDeclaration& store, const std::filesystem::path& folder);

std::string sha256_of_bytes(std::string_view bytes);

template <class Doc>
StoreCodec codec_for(std::function<Result<Doc>(std::string_view)> parse,
                     std::function<Result<std::string>(const Doc&)> render) {
  StoreCodec codec;
  codec.parse = [parse](std::string_view bytes) -> std::shared_ptr<const CopyDocument> {
    auto doc = parse(bytes);
    if (!doc) return nullptr;
    auto held = std::make_shared<Parsed<Doc>>();
    held->value = std::move(*doc);
    return held;
  };
  codec.render = [render](const CopyDocument& doc) -> Result<std::shared_ptr<const Rendering>> {
    auto bytes = render(document_of<Doc>(doc));
    if (!bytes) return fail(bytes.error());
    auto out = std::make_shared<Rendering>();
    out->sha256 = sha256_of_bytes(*bytes);
    out->bytes = std::move(*bytes);
    return std::shared_ptr<const Rendering>(std::move(out));
  };
  codec.same = [](const CopyDocument& a, const CopyDocument& b) { return document_of<Doc>(a) == document_of<Doc>(b); };
  return codec;
}

}  // namespace dovevid::storage

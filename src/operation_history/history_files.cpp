/*
 * Binds the operation history to the generic store engine: one declaration gives its files,
 * limits, codec and repair rules, and the functions here pass it to the engine's lock, intent,
 * load and commit calls. The codec parses through a process-wide cache of two classified
 * documents, so rereading known bytes costs a comparison instead of a parse. Writes of both copies
 * put their rendering into that cache before the engine runs, and a failed load or such a write
 * empties it. A load can also leave both copies in its classifier for the next write to reuse.
 */
#include "operation_history/history_files.hpp"

#include <cerrno>
#include <memory>
#include <mutex>

#include "base/digest.hpp"
#include "browser/process_identity.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "config/app_config.hpp"
#include "operation_history/history_internal.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::operation_history {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

Result<GuardedLock::Locked> lock_history_state(OperationHistoryState& state) {
  return state.lock.lock(kStateLockMessage);
}

fs::path main_copy_path(const fs::path& root) { return root / kMainCopyName; }
fs::path second_copy_path(const fs::path& root) { return root / kSecondCopyName; }

Result<std::string> operation_history_writer_lock_name(const fs::path& root) {
  return storage::store_writer_lock_name(operation_history_store(), root);
}

Result<OperationHistoryWriterGuard> acquire_operation_history_writer(const fs::path& root) {
  auto writer = TRY(storage::acquire_store_writer(operation_history_store(), root));
  return OperationHistoryWriterGuard(writer.take());
}

// ---- the store declaration ----------------------------------------------------------------------------

namespace {

// The two most recent outcomes: the document before and after the last change.
class ClassificationCache {
 public:
  // The result shares ownership, so a caller can go on using an entry after another thread evicts
  // it or clears the cache.
  std::shared_ptr<const ClassifiedCopy> find(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries_)
      if (e->bytes == bytes) return e;
    return nullptr;
  }
  void add(std::shared_ptr<const ClassifiedCopy> entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An entry with the same bytes is replaced, not kept twice: a duplicate would take both slots,
    // and a remembered rendering must supersede an entry that was merely parsed from those bytes.
    std::erase_if(entries_, [&](const auto& e) { return e->bytes == entry->bytes; });
    entries_.insert(entries_.begin(), std::move(entry));
    // The newest entry sits in front, so the one dropped is the oldest added; a hit in find does
    // not move an entry forward.
    if (entries_.size() > 2) entries_.pop_back();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<const ClassifiedCopy>> entries_;
};

ClassificationCache& classification_cache() {
  static ClassificationCache cache;
  return cache;
}

// The classification of bytes, from the cache when they were seen recently (damaged ones too).
std::shared_ptr<const ClassifiedCopy> classified(std::string_view bytes) {
  if (auto known = classification_cache().find(bytes)) return known;
  auto entry = std::make_shared<ClassifiedCopy>();
  // The lock is not held while parsing. Two threads may classify the same bytes at once; the later
  // add simply replaces the earlier entry.
  entry->copy = classify_operation_history_bytes(std::string(bytes));
  // The entry holds the bytes once, in its own field; CopyClassifier::classify puts them back into
  // the copy it hands out.
  entry->copy.bytes.clear();
  entry->converted = entry->copy.migrated;
  entry->bytes = std::string(bytes);
  classification_cache().add(entry);
  return entry;
}

// The cast is unchecked and relies on every document of this store having been made by the codec
// below or by remember_rendering, which both create ClassifiedCopy.
const ClassifiedCopy& entry_of(const storage::CopyDocument& doc) { return static_cast<const ClassifiedCopy&>(doc); }

// Gives the current-layout bytes of a document. Known renderings are reused as they are; a
// document that was only parsed is serialized anew, because its bytes may be in an older layout or
// spaced differently.
Result<std::shared_ptr<const storage::Rendering>> render_entry(const storage::CopyDocument& doc) {
  const ClassifiedCopy& e = entry_of(doc);
  auto out = std::make_shared<storage::Rendering>();
  if (e.rendering) {
    out->bytes = e.bytes;
    // An empty digest means that it was not supplied to remember_rendering, so it is computed
    // here.
    out->sha256 = e.sha256.empty() ? sha256_upper_hex(e.bytes) : e.sha256;
  } else {
    out->bytes = TRY(serialize_operation_history(e.copy.store));
    out->sha256 = sha256_upper_hex(out->bytes);
  }
  return std::shared_ptr<const storage::Rendering>(std::move(out));
}

storage::StoreDeclaration make_declaration() {
  storage::StoreDeclaration d;
  d.main_name = std::string(kMainCopyName);
  d.copy_name = std::string(kSecondCopyName);
  d.intent_name = std::string(kCommitIntentName);
  d.writer_key_name = std::string(kWriterLockName);
  d.main_quarantine = std::string(kMainInvalidPrefix) + "{uuid}.json";
  d.copy_quarantine = std::string(kSecondInvalidPrefix) + "{uuid}.json";
  d.max_bytes = kMaxHistoryBytes;
  d.max_intent_bytes = kMaxIntentBytes;
  d.oldest_intent_version = "10.388.0";
  d.codec.parse = [](std::string_view bytes) -> std::shared_ptr<const storage::CopyDocument> {
    auto entry = classified(bytes);
    // Null tells the engine that the bytes are no usable document. The damaged classification
    // stays cached all the same, so the same bytes are not parsed again.
    if (!entry->copy.loaded()) return nullptr;
    return entry;
  };
  d.codec.render = render_entry;
  d.codec.same = [](const storage::CopyDocument& a, const storage::CopyDocument& b) {
    // Two equal copies usually share one cache entry, which makes the pointer test enough; the
    // full comparison serves copies whose bytes differ but whose documents agree, such as an older
    // layout beside the current one.
    return &a == &b || entry_of(a).copy.store == entry_of(b).copy.store;
  };
  d.texts = operation_history_texts();
  d.prepare_folder = [](const fs::path& root) -> Status {
    if (auto created = pf::create_directories_private(root); !created)
      return fail(with_os_error("无法创建应用数据目录：{}", created.error()));
    // Creating the folder comes first, since the check needs something to look at; its failure
    // stops the preparation just as a failed creation does.
    return ensure_plain_directory(root, "应用数据根");
  };
  // A history whose copies are both damaged, or damaged beside a missing one, starts over empty behind the
  // replay barrier; the damaged files are kept aside.
  d.damaged_alone = storage::DamagedAloneRule::QuarantineAndStartEmpty;
  // An intent dated more than five minutes ahead is damaged, not settled by its digests.
  d.future_intent = storage::FutureIntentRule::Damaged;
  // The other decisions are the engine's defaults: a missing main copy is restored from a sound last-good copy at
  // start-up and refused at run time; no files read as the empty store.
  return d;
}

}  // namespace

const storage::StoreDeclaration& operation_history_store() {
  // Built once on first use and then shared; callers hold references to it, so it has to live as
  // long as the process.
  static const storage::StoreDeclaration declaration = make_declaration();
  return declaration;
}

// ---- commit intent -------------------------------------------------------------------------------------

Status validate_operation_history_commit_intent(const OperationHistoryCommitIntent& i) {
  return storage::validate_commit_intent(operation_history_store(), i);
}

IntentReading read_operation_history_commit_intent(const fs::path& root) {
  return storage::read_commit_intent(operation_history_store(), root);
}

Status clear_operation_history_commit_intent(const fs::path& root, std::string_view expected_bytes) {
  return storage::clear_commit_intent(operation_history_store(), root, expected_bytes);
}

// ---- copies --------------------------------------------------------------------------------------------

CopyLook CopyClassifier::look(const fs::path& path) {
  // The engine reads the file and calls the codec, so a sound result carries the shared cache
  // entry as its document; the cast at the end depends on that.
  storage::StoredCopy read = storage::read_store_copy(operation_history_store(), path);
  switch (read.state) {
    case storage::CopyState::Absent: return CopyLook{CopyState::Absent, nullptr};
    // A file that could not be read proves nothing about its content, so earlier classifications
    // are dropped too. Damaged is different: those bytes were read and judged.
    case storage::CopyState::Unreadable: forget_all(); return CopyLook{CopyState::Unverifiable, nullptr};
    case storage::CopyState::Damaged: return CopyLook{CopyState::Damaged, nullptr};
    case storage::CopyState::Sound: break;
  }
  return CopyLook{CopyState::Loaded, std::static_pointer_cast<const ClassifiedCopy>(read.document)};
}

OperationHistoryCopy CopyClassifier::classify(const fs::path& path) {
  CopyLook seen = look(path);
  if (!seen.loaded()) return copy_in_state(seen.state);
  // This copies the whole document so that the caller may change it; look avoids that cost when
  // reading is enough.
  OperationHistoryCopy copy = seen.entry->copy;
  copy.bytes = seen.entry->bytes;
  return copy;
}

// Nothing checks here that the bytes belong to the store: a wrong pair would later be served as
// the parse of those bytes. Pass only what serialize_operation_history produced for this very
// store.
void CopyClassifier::remember_rendering(const std::string& bytes, const OperationHistoryStore& store,
                                        std::string sha256) {
  auto entry = std::make_shared<ClassifiedCopy>();
  entry->bytes = bytes;
  entry->sha256 = std::move(sha256);
  entry->copy.state = CopyState::Loaded;
  entry->copy.store = store;
  entry->rendering = true;
  classification_cache().add(std::move(entry));
}

bool CopyClassifier::is_known_rendering(const OperationHistoryCopy& copy) {
  // A migrated copy came from an older layout, so its bytes cannot be the current rendering of its
  // document.
  if (!copy.loaded() || copy.migrated) return false;
  auto known = classification_cache().find(copy.bytes);
  // False can also mean not known: the entry may have been evicted by two later documents, or the
  // bytes were parsed here but never rendered here.
  return known && known->rendering;
}

void CopyClassifier::forget_all() { classification_cache().clear(); }

// A look as the engine's copy (the bytes are those of the shared entry).
storage::StoredCopy stored_copy_of(const CopyLook& look) {
  storage::StoredCopy out;
  switch (look.state) {
    case CopyState::Absent: out.state = storage::CopyState::Absent; break;
    case CopyState::Unverifiable: out.state = storage::CopyState::Unreadable; break;
    case CopyState::Damaged: out.state = storage::CopyState::Damaged; break;
    case CopyState::Loaded:
      out.state = storage::CopyState::Sound;
      out.bytes = look.entry->bytes;
      out.document = look.entry;
      break;
  }
  return out;
}

namespace {

// Wraps the engine's write calls: after a failure it is unclear what the files hold, so no
// classification from before is kept.
Status forgetting_on_failure(Status status) {
  if (!status) CopyClassifier::forget_all();
  return status;
}

}  // namespace

Status write_operation_history_copy(const fs::path& path, const OperationHistoryStore& store, std::string_view bytes) {
  // A fresh classifier loses nothing, because the cache behind it is shared by the whole process;
  // it only lacks the copies of an earlier load.
  CopyClassifier classifier;
  return write_operation_history_copy(path, store, bytes, classifier);
}

Status write_operation_history_copy(const fs::path& path, const OperationHistoryStore& store, std::string_view bytes,
                                    CopyClassifier& classifier) {
  TRY(storage::write_store_copy(operation_history_store(), path, bytes));
  // The bytes read back are the caller's; they must also be this document.
  auto after = classifier.classify(path);
  // Comparing the store alone would not do: an older layout can convert to an equal document, so a
  // migrated result is refused as well.
  if (!after.loaded() || after.store != store || after.migrated)
    return fail(operation_history_texts().say(operation_history_texts().copy_not_converged));
  return ok();
}

Status write_operation_history_copies(const fs::path& root, const OperationHistoryStore& store) {
  CopyClassifier classifier;
  return write_operation_history_copies(root, store, classifier);
}

Status write_operation_history_copies(const fs::path& root, const OperationHistoryStore& store, CopyClassifier&) {
  // Serializing comes before any file is touched, so a document that cannot be rendered leaves
  // both copies as they were.
  std::string bytes = TRY(serialize_operation_history(store));
  // Remembered before the write so that reading these bytes back finds the entry and needs no
  // parse.
  CopyClassifier::remember_rendering(bytes, store);
  return forgetting_on_failure(storage::write_store_copies(operation_history_store(), root, bytes));
}

Result<CurrentWriter> read_own_writer_identity() {
  browser::ProcessIdentity self = TRY(browser::read_process_identity(pf::current_pid()));
  // A process id can be reused, so it identifies a writer only together with the creation time;
  // zero is treated as unknown and refused.
  if (self.pid != pf::current_pid() || self.creationTime == 0) return fail("无法确认环境操作历史写入进程身份");
  return CurrentWriter{self.pid, self.creationTime};
}

Status write_operation_history(const fs::path& root, const OperationHistoryStore& store) {
  CopyClassifier classifier;
  return write_operation_history(root, store, classifier);
}

// Hands the engine a callback that renders the new document, and optionally the two copies already
// seen by the load. Without after_load the options stay at their defaults and no earlier copies
// are passed.
Status write_operation_history(const fs::path& root, const OperationHistoryStore& store, CopyClassifier& classifier,
                               bool after_load) {
  storage::CommitOptions options;
  // The options point at these two, so they must stay in scope until commit_store has returned.
  storage::StoredCopy main, second;
  if (after_load && classifier.loaded) {
    main = stored_copy_of(classifier.loaded->main);
    second = stored_copy_of(classifier.loaded->second);
    options.main = &main;
    options.copy = &second;
  }
  // The remembered copies serve one write only, as the commit is about to change the files. main
  // and second were filled before this and do not depend on the classifier any more.
  classifier.loaded.reset();
  auto render = [&]() -> Result<std::shared_ptr<const storage::Rendering>> {
    auto next = std::make_shared<storage::Rendering>();
    next->bytes = TRY(serialize_operation_history(store));
    next->sha256 = sha256_upper_hex(next->bytes);
    // The digest is stored along with the bytes, so render_entry need not hash them again.
    CopyClassifier::remember_rendering(next->bytes, store, next->sha256);
    return std::shared_ptr<const storage::Rendering>(std::move(next));
  };
  return forgetting_on_failure(storage::commit_store(operation_history_store(), root, render, options));
}

Result<OperationHistoryStore> load_operation_history(const fs::path& root) {
  CopyClassifier classifier;
  return load_operation_history(root, classifier);
}

Result<OperationHistoryStore> load_operation_history(const fs::path& root, CopyClassifier& classifier) {
  // Cleared first, so a load that fails cannot leave the copies of an earlier one for a later
  // write to take.
  classifier.loaded.reset();
  auto loaded = storage::load_store(operation_history_store(), root);
  if (!loaded) {
    CopyClassifier::forget_all();
    return fail(loaded.error());
  }
  auto look_of = [](const storage::StoredCopy& copy) {
    // After a successful load a copy that is not sound can only be a missing one, as damage and
    // divergence have already been refused.
    if (!copy.sound()) return CopyLook{CopyState::Absent, nullptr};
    return CopyLook{CopyState::Loaded, std::static_pointer_cast<const ClassifiedCopy>(copy.document)};
  };
  classifier.loaded = CopyClassifier::LoadedCopies{look_of(loaded->main), look_of(loaded->copy)};
  // No document means that neither file exists, which counts as an empty history and not as an
  // error.
  if (!loaded->document) return OperationHistoryStore{};
  return entry_of(*loaded->document).copy.store;
}

Result<std::vector<ProfileOperationTask>> load_operation_tasks(const fs::path& root, OperationHistoryState& state) {
  // The guard stays held until the return, so the read cannot fall into the middle of another
  // read-modify-write that takes the same lock.
  auto guard = TRY(lock_history_state(state));
  OperationHistoryStore store = TRY(load_operation_history(root));
  // The explicit move is needed: a member of a local variable is not moved by return on its own,
  // and the whole list would be copied.
  return std::move(store.tasks);
}

}  // namespace dovevid::operation_history

/*
 * Compares out/Dovevid/args.gn with the canonical text and commits that text through a staging
 * file. Inspection reports flags, and the preflight turns them and the build plan's state into
 * blockers. materialize_gn_args checks revision, plan and confirmation before commit_gn_args_file
 * prepares the folders, takes the writer lock, clears a leftover staging file and then either
 * accepts an equal target or stages, re-checks and links a new one. The folders come before the
 * lock because the lock is taken in the output folder. The remaining functions check that folder's
 * contents for other stages and turn the reports into JSON.
 */
#include "chromium_build/gn_args.hpp"

#include <errno.h>
#include <fcntl.h>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/report_json.hpp"
#include "chromium_build/source_checkout.hpp"
#include "chromium_build/stage_locks.hpp"
#include "chromium_build/tree_identity.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

std::function<void()> g_before_gn_args_link;

namespace {

using platform::FileInfo;
using platform::FileKind;
using platform::UniqueFd;

constexpr std::uint64_t kGnArgsFileLimit = 4096;

// Lower case is refused because the digests compared here come from sha256_upper_hex, and string
// comparison would never match them.
bool is_upper_digest(std::string_view v) {
  if (v.size() != 64) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Identity alone would miss a rewrite in place; size and the two times are there to show one.
bool same_stamp(const FileInfo& a, const FileInfo& b) {
  return a.same_file(b) && a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

// The own entry is a directory that is no link (a mount root counts as a directory here).
bool own_entry_is_directory(const fs::path& p) { return is_plain_directory(p); }

// The digest itself is not looked at, so callers that need it compare actual_sha256 as well.
bool all_flags(const ChromiumGnArgsFileState& s) {
  return s.present && s.regular_file && s.ancestors_secure && s.bounded && s.exact_canonical_match;
}

// The staging file from its creation until the commit is finished: on every failure it is closed and deleted,
// errors of that clean-up ignored.
class StagingGuard {
 public:
  explicit StagingGuard(fs::path path) : path_(std::move(path)) {}
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  ~StagingGuard() {
    if (!armed_) return;
    // Closed before the name is removed. The folder sync then makes the removal durable.
    fd_ = UniqueFd();
    (void)platform::remove_file(path_);
    (void)platform::sync_directory(path_.parent_path());
  }
  UniqueFd& fd() { return fd_; }
  const fs::path& path() const { return path_; }
  // Stops only the removal by name; the descriptor is still closed with the guard.
  void disarm() { armed_ = false; }

 private:
  fs::path path_;
  UniqueFd fd_;
  bool armed_ = true;
};

}  // namespace

fs::path gn_output_root(const fs::path& checkout) { return checkout / "out"; }
fs::path gn_output_directory(const fs::path& checkout) { return checkout / "out" / "Dovevid"; }

// Flags are set step by step, and an early return leaves the later ones false, so they show how
// far the inspection got. A regular file of 5000 bytes, for example, ends with regular_file true,
// bounded false and no digest.
ChromiumGnArgsFileState inspect_gn_args_file(const fs::path& checkout, const std::string& expected_sha256) {
  ChromiumGnArgsFileState s;
  s.expected_sha256 = expected_sha256;
  const fs::path out = gn_output_root(checkout), dir = gn_output_directory(checkout), file = dir / kGnArgsFileName;
  auto entry = platform::stat_no_follow(file);
  s.present = entry.has_value();
  if (!ancestors_free_of_reparse_points(file) || !own_entry_is_directory(checkout)) return s;
  // Whatever stands under the name counts, a dangling link included.
  if (platform::stat_no_follow(out) && !own_entry_is_directory(out)) return s;
  // A missing folder is no problem here; only an entry that exists and is not a plain directory
  // stops the inspection.
  if (platform::stat_no_follow(dir) && !own_entry_is_directory(dir)) return s;
  if (!s.present) {
    s.ancestors_secure = true;
    return s;
  }
  s.ancestors_secure = true;
  if (entry->kind != FileKind::Regular) return s;
  s.regular_file = true;
  // An empty file counts as out of bounds, like one above 4096 bytes.
  if (entry->size == 0 || entry->size > kGnArgsFileLimit) return s;
  s.bounded = true;

  // O_NONBLOCK keeps the open from hanging if the name has meanwhile become a FIFO; the
  // descriptor's kind is checked next.
  auto fd = platform::open_without_links(file, O_RDONLY | O_NONBLOCK);
  if (!fd) return s;
  auto before = platform::stat_fd(fd->get());
  // Ties the descriptor to the entry examined by path, so a file swapped in between the two steps
  // is not read.
  if (!before || before->kind != FileKind::Regular || before->size != entry->size || !before->same_file(*entry))
    return s;
  // Asks for one byte more than the limit, so a file that grew past it gives a size that differs
  // from the one recorded before.
  auto bytes = platform::read_at(fd->get(), 0, kGnArgsFileLimit + 1);
  auto after = platform::stat_fd(fd->get());
  if (!bytes || !after || !same_stamp(*before, *after) || bytes->size() != before->size) return s;
  // The path is checked again after the read, because the descriptor says nothing about what the
  // name leads to by now.
  if (!ancestors_free_of_reparse_points(file) || !is_plain_file(file)) return s;
  s.actual_sha256 = sha256_upper_hex(*bytes);
  // The bytes are compared as well as the digest, since expected_sha256 comes from the caller and
  // need not belong to this program's canonical text.
  s.exact_canonical_match = *s.actual_sha256 == expected_sha256 && *bytes == canonical_gn_args_text();
  return s;
}

Result<ChromiumGnArgsFileReport> preflight_gn_args(const std::string& workspace, const std::string& checkout,
                                                   const std::string& expected_revision) {
  ChromiumGnArgsFileReport r;
  r.build_plan = TRY(preflight_build_plan(workspace, checkout, expected_revision));
  r.gn_args_file = inspect_gn_args_file(checkout, r.build_plan.plan.gn_args_sha256);
  const auto& f = r.gn_args_file;
  if (!r.build_plan.ready) r.blockers.emplace_back("build_plan_not_ready");
  // At most one file blocker is added. An empty args.gn gives "gn_args_file_invalid", a directory
  // under that name gives "gn_args_path_unsafe", and absence is tested first.
  if (!f.present)
    r.blockers.emplace_back("gn_args_file_missing");
  else if (f.regular_file && f.ancestors_secure) {
    if (!(f.bounded && f.exact_canonical_match)) r.blockers.emplace_back("gn_args_file_invalid");
  } else
    r.blockers.emplace_back("gn_args_path_unsafe");
  r.build_plan_ready = r.build_plan.ready;
  r.gn_args_file_ready = all_flags(f);
  r.supported = r.build_plan.supported;
  // An unsupported plan keeps this false even when the blocker list is empty.
  r.ready = r.supported && r.blockers.empty();
  stamp_report(r, "chromium-gn-args-file-v1-2026-08-28", expected_revision);
  return r;
}

Result<PreparedGnArgsTarget> prepare_gn_args_target_dirs(const fs::path& checkout) {
  if (!is_plain_directory(checkout) || !ancestors_free_of_reparse_points(checkout))
    return fail("Chromium GN 参数目标源码目录不安全");
  PreparedGnArgsTarget prepared;
  // Parent first: out/Dovevid can only be created inside an existing out.
  for (const fs::path& level : {gn_output_root(checkout), gn_output_directory(checkout)}) {
    // The second test catches a dangling link, which then fails the directory check instead of
    // being taken for a free name.
    if (path_exists(level) || platform::stat_no_follow(level)) {
      if (!is_plain_directory(level) || !ancestors_free_of_reparse_points(level))
        return fail("Chromium GN 参数目标输出目录不安全");
      continue;
    }
    auto made = platform::create_directory_exclusive(level);
    // EEXIST means someone else made the folder since the test above. It is accepted if it passes
    // the same check, but does not count as created here.
    if (!made && made.error() != EEXIST) return fail("Chromium GN 参数目标输出目录创建失败");
    if (made) prepared.created = true;
    if (!is_plain_directory(level) || !ancestors_free_of_reparse_points(level))
      return fail("Chromium GN 参数目标输出目录创建后复核失败");
  }
  prepared.output_directory = gn_output_directory(checkout);
  return prepared;
}

// Takes no lock itself: the caller must hold the writer lock, or this could delete the staging
// file of a commit still running.
Result<bool> recover_gn_args_staging(const fs::path& output_directory) {
  const fs::path staging = output_directory / kGnArgsStagingName;
  // Absent only when nothing at all stands under the name (a dangling link is something).
  auto own = platform::stat_no_follow(staging);
  if (!own) {
    // Only ENOENT proves absence; any other error stops the commit rather than passing for an
    // empty place.
    if (own.error() == ENOENT) return false;
    return fail("Chromium GN 参数中断暂存现场读取失败");
  }
  auto again = platform::stat_no_follow(staging);
  // An empty leftover is accepted, as a run that stopped right after creating the file leaves one.
  // Links, folders and files above 4096 bytes stay where they are and end the commit.
  if (own->kind != FileKind::Regular || own->size > kGnArgsFileLimit || !again || again->kind != FileKind::Regular ||
      !ancestors_free_of_reparse_points(staging))
    return fail("Chromium GN 参数中断暂存现场不安全，已保留供人工复核");
  if (!platform::remove_file(staging)) return fail("Chromium GN 参数中断暂存现场清理失败");
  (void)platform::sync_directory(output_directory);
  if (platform::stat_no_follow(staging)) return fail("Chromium GN 参数中断暂存现场清理后仍存在");
  return true;
}

Status check_gn_args_drift(const GnArgsDriftContext& context) {
  auto report = TRY(preflight_build_plan(context.workspace, context.checkout, context.expected_revision));
  // The digest is compared with the plan held in the context, so a plan that is ready but has
  // changed still counts as drift.
  if (!report.ready || report.plan.gn_args_sha256 != context.plan.gn_args_sha256 || report.plan.execution_performed)
    return fail("Chromium GN 参数提交前构建输入或计划发生漂移");
  return ok();
}

Result<GnArgsCommitOutcome> commit_gn_args_file(const fs::path& checkout, const std::string& expected_sha256,
                                                const GnArgsPreCommitCheck& pre_commit_check) {
  if (!is_upper_digest(expected_sha256)) return fail("Chromium GN 参数规范摘要不是 64 位大写十六进制");
  const std::string canonical = canonical_gn_args_text();
  // Done before anything touches the disk, so a digest from another plan leaves no folders behind.
  if (sha256_upper_hex(canonical) != expected_sha256) return fail("Chromium GN 参数规范摘要与当前构建计划不一致");

  GnArgsCommitOutcome outcome;
  outcome.args_sha256 = expected_sha256;
  auto prepared = TRY(prepare_gn_args_target_dirs(checkout));
  outcome.output_directory_created = prepared.created;
  const fs::path& dir = prepared.output_directory;
  // Declared before the staging guard and therefore destroyed after it: on a failure the staging
  // file is cleaned up while the lock object still exists.
  auto lock = TRY(acquire_gn_args_lock(dir));
  outcome.stale_partial_recovered = TRY(recover_gn_args_staging(dir));

  const fs::path target = dir / kGnArgsFileName;
  auto inspected_canonical = [&] {
    auto s = inspect_gn_args_file(checkout, expected_sha256);
    return all_flags(s) && s.actual_sha256 == expected_sha256;
  };
  // A repeated run ends here: equal content is accepted without a write, with
  // idempotent_existing_file set and args_file_created left false. The pre-commit check still has
  // to pass.
  if (path_exists(target) || platform::stat_no_follow(target)) {
    if (!inspected_canonical()) return fail("Chromium GN 参数目标已存在但不等于已审核规范，拒绝覆盖");
    TRY(pre_commit_check());
    outcome.idempotent_existing_file = true;
    return outcome;
  }

  StagingGuard guard(dir / kGnArgsStagingName);
  // O_EXCL makes creation fail if the name is taken, so an entry that appeared after the recovery
  // step is neither opened nor truncated.
  auto created = platform::open_without_links(guard.path(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!created) {
    guard.disarm();  // the name is someone else's
    return fail("Chromium GN 参数暂存文件创建失败");
  }
  guard.fd() = std::move(*created);
  if (!platform::write_all(guard.fd().get(), canonical)) return fail("Chromium GN 参数暂存文件写入失败");
  // The content is synced before it gets its final name, so a crash should not leave args.gn
  // pointing at data that was never stored.
  if (!platform::sync_fd(guard.fd().get())) return fail("Chromium GN 参数暂存文件持久化失败");
  // Kept beyond this check: the identity recorded here is what the reopened file must match before
  // the link.
  auto written = platform::stat_fd(guard.fd().get());
  if (!written) return fail("Chromium GN 参数暂存文件复核失败");
  if (written->kind != FileKind::Regular || written->size != canonical.size() || !is_plain_file(guard.path()) ||
      !ancestors_free_of_reparse_points(guard.path()))
    return fail("Chromium GN 参数暂存文件身份不安全");
  TRY(pre_commit_check());
  // Looked at again because the pre-commit check takes time, and the target may have appeared
  // since the first test.
  if (path_exists(target) || platform::stat_no_follow(target)) return fail("Chromium GN 参数目标在提交前发生并发变化");

  // The writable descriptor is given up and the file reopened read-only by name, so the comparison
  // below reads what now stands under the staging name.
  guard.fd() = UniqueFd();
  auto reopened = platform::open_without_links(guard.path(), O_RDONLY | O_NONBLOCK);
  if (!reopened) return fail("Chromium GN 参数暂存文件提交前重开失败");
  guard.fd() = std::move(*reopened);
  auto held = platform::stat_fd(guard.fd().get());
  if (!held) return fail("Chromium GN 参数暂存文件提交前身份复核失败");
  auto bytes = platform::read_at(guard.fd().get(), 0, kGnArgsFileLimit + 1);
  if (!bytes) return fail("Chromium GN 参数暂存文件提交前读取失败");
  // same_file rules out another file with equal content, and the byte comparison rules out the
  // same file with changed content.
  if (held->kind != FileKind::Regular || !held->same_file(*written) || held->size != canonical.size() ||
      bytes->size() != canonical.size() || *bytes != canonical || !is_plain_file(guard.path()) ||
      !ancestors_free_of_reparse_points(guard.path()))
    return fail("Chromium GN 参数暂存文件提交前发生漂移");

  if (g_before_gn_args_link) g_before_gn_args_link();
  // The descriptor just compared is what gets the name: a file swapped in under the staging name meanwhile
  // is never the one committed.
  if (!platform::link_open_file(guard.fd().get(), target)) return fail("Chromium GN 参数最终文件无覆盖原子提交失败");
  if (!platform::sync_directory(dir)) return fail("Chromium GN 参数最终文件无覆盖原子提交失败");
  // A failure from here on leaves args.gn in place, as the guard removes only the staging name. A
  // later run finds the file and accepts it only if it is canonical.
  if (!inspected_canonical()) return fail("Chromium GN 参数最终文件提交后复核失败");

  guard.fd() = UniqueFd();
  // From here the removal is done explicitly so that its errors are returned, where the guard
  // would ignore them. A staging file left by such an error is handled by recover_gn_args_staging
  // in the next run.
  guard.disarm();
  auto removed = platform::remove_file(guard.path());
  if (!removed && removed.error() != ENOENT) return fail("Chromium GN 参数暂存文件清理失败");
  if (!platform::sync_directory(dir)) return fail("Chromium GN 参数暂存文件清理失败");
  if (platform::stat_no_follow(guard.path())) return fail("Chromium GN 参数暂存文件未完成清理");
  if (!inspected_canonical()) return fail("Chromium GN 参数最终文件在返回前发生漂移");
  outcome.args_file_created = true;
  return outcome;
}

// Revision, fixed plan, confirmation and preflight are all checked before the commit, so a refusal
// at any of these steps creates no folder or file.
Result<ChromiumGnArgsMaterializationReport> materialize_gn_args(const std::string& workspace, const std::string& checkout,
                                                                const std::string& expected_revision,
                                                                const std::string& confirmation) {
  if (!is_git_revision(expected_revision))
    return fail("Chromium GN 参数写入预期提交必须是 40 位小写十六进制 Git revision");
  ChromiumBuildPlan plan = fixed_chromium_build_plan();
  if (!plan.valid) return fail("Chromium GN 参数固定构建计划无效");
  // The expected text has 20 + 40 + 1 + 16 = 77 characters. As it holds the start of the digest, a
  // confirmation typed for other argument text normally stops matching when the canonical text
  // changes.
  if (confirmation != "MATERIALIZE-GN-ARGS:" + expected_revision + ":" + plan.gn_args_sha256.substr(0, 16))
    return fail("Chromium GN 参数写入确认值无效");
  auto report = TRY(preflight_build_plan(workspace, checkout, expected_revision));
  if (!report.ready || report.plan.gn_args_sha256 != plan.gn_args_sha256 || report.plan.execution_performed)
    return fail("Chromium GN 参数写入前构建计划未就绪");
  GnArgsDriftContext context{workspace, checkout, expected_revision, plan};
  // The lambda borrows the local context, which is sound because the commit calls it only before
  // returning.
  auto outcome = TRY(commit_gn_args_file(checkout, plan.gn_args_sha256, [&] { return check_gn_args_drift(context); }));

  // Built only after a successful commit, which is why flags such as completed and
  // confirmation_valid can keep their default of true.
  ChromiumGnArgsMaterializationReport r;
  stamp_report(r, "chromium-gn-args-materialization-v1-2026-08-28", expected_revision);
  r.output_directory_created = outcome.output_directory_created;
  r.stale_partial_recovered = outcome.stale_partial_recovered;
  r.args_file_created = outcome.args_file_created;
  r.idempotent_existing_file = outcome.idempotent_existing_file;
  r.expected_sha256 = plan.gn_args_sha256;
  r.actual_sha256 = outcome.args_sha256;
  return r;
}

Status check_first_gn_gen_output_dir(const fs::path& output_directory) {
  auto names = platform::list_directory_names(output_directory, SIZE_MAX - 1);
  if (!names) return fail("Chromium GN 首次执行输出目录枚举失败");
  for (const std::string& name : *names) {
    if (!is_valid_utf8(name)) return fail("Chromium GN 首次执行输出条目名称无效");
    // The staging name is not on the list, so a leftover from an interrupted commit also blocks
    // the first generation.
    if (name != kGnArgsFileName && name != kGnArgsLockName && name != kGnGenLockName)
      return fail("Chromium GN 输出目录已有未被受控意图或收据认领的内容");
  }
  return ok();
}

// False means there is no matching reset state, while an error means the folder holds something
// unexpected or could not be checked.
Result<bool> inspect_reset_output_dir(const fs::path& output_directory, const std::string& expected_args_sha256) {
  if (!path_exists(output_directory)) return false;
  auto own = platform::stat_no_follow(output_directory);
  if (!own || own->kind != FileKind::Directory || own->is_reparse_point ||
      !ancestors_free_of_reparse_points(output_directory))
    return fail("Chromium autoninja 下一提交重置目录不安全");
  auto names = platform::list_directory_names(output_directory, SIZE_MAX - 1);
  if (!names) return fail("Chromium autoninja 下一提交重置目录枚举失败");
  bool args_seen = false;
  for (const std::string& name : *names) {
    if (!is_valid_utf8(name)) return fail("Chromium autoninja 下一提交重置条目名称无效");
    // Stricter than the first-generation check: the GN generation lock is not accepted here.
    if (name != kGnArgsFileName && name != kGnArgsLockName) return fail("Chromium autoninja 下一提交重置目录包含未认领内容");
    // Kinds are read from the entry itself; a link is never followed.
    auto entry = platform::stat_no_follow(output_directory / name);
    if (!entry || entry->kind != FileKind::Regular) return fail("Chromium autoninja 下一提交重置目录包含未认领内容");
    if (name == kGnArgsFileName) {
      args_seen = true;
    } else {
      auto again = platform::stat_no_follow(output_directory / name);
      if (!again || again->size > kLockFileLimit) return fail("Chromium autoninja 下一提交重置锁文件无效");
    }
  }
  // An empty folder, or one holding only the args lock, ends here.
  if (!args_seen) return false;
  auto digest = TRY(hash_gn_generated_file(output_directory / kGnArgsFileName, 1, kGnArgsFileLimit));
  return digest == expected_args_sha256;
}

Json to_json(const ChromiumGnArgsFileState& s) {
  Json o = Json::object();
  o["present"] = s.present;
  o["regularFile"] = s.regular_file;
  o["ancestorsSecure"] = s.ancestors_secure;
  o["bounded"] = s.bounded;
  o["expectedSha256"] = s.expected_sha256;
  // A missing digest is written as null, so the key is present even when the inspection stopped
  // before hashing.
  o["actualSha256"] = s.actual_sha256 ? Json(*s.actual_sha256) : Json(nullptr);
  o["exactCanonicalMatch"] = s.exact_canonical_match;
  return o;
}

Json to_json(const ChromiumGnArgsFileReport& r) {
  Json o = report_head(r);
  o["buildPlanReady"] = r.build_plan_ready;
  o["gnArgsFileReady"] = r.gn_args_file_ready;
  o["ready"] = r.ready;
  o["blockers"] = string_list(r.blockers);
  // The nested state and plan go through their own to_json overloads, so a change to their form
  // shows up in this report too.
  o["gnArgsFile"] = to_json(r.gn_args_file);
  o["buildPlan"] = to_json(r.build_plan);
  o["privateInputsOmitted"] = r.private_inputs_omitted;
  return o;
}

Json to_json(const ChromiumGnArgsMaterializationReport& r) {
  Json o = report_head(r);
  o["buildPlanReady"] = r.build_plan_ready;
  o["confirmationValid"] = r.confirmation_valid;
  o["writerLockAcquired"] = r.writer_lock_acquired;
  o["outputDirectoryCreated"] = r.output_directory_created;
  o["stalePartialRecovered"] = r.stale_partial_recovered;
  o["argsFileCreated"] = r.args_file_created;
  o["idempotentExistingFile"] = r.idempotent_existing_file;
  o["expectedSha256"] = r.expected_sha256;
  o["actualSha256"] = r.actual_sha256;
  o["exactCanonicalMatch"] = r.exact_canonical_match;
  o["temporaryFilesCleaned"] = r.temporary_files_cleaned;
  o["completed"] = r.completed;
  o["privateInputsOmitted"] = r.private_inputs_omitted;
  return o;
}

}  // namespace dovevid::chromium_build

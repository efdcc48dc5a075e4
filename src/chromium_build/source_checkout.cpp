/*
 * Finds out whether a folder is a Chromium checkout at the expected commit, with an official
 * origin, unchanged tracked files and its core files in place. The checks run in stages, each
 * opening the next: path text, folder, git itself, the .git layout, the local config and the
 * repository root, and only then commit, origin, tree and files. Findings go into the report's
 * flags, and the blockers are derived from those at the end. A malformed expected revision is the
 * one case that returns an error instead of a report.
 */
#include "chromium_build/source_checkout.hpp"

#include <unistd.h>

#include "base/text.hpp"
#include "base/time.hpp"
#include "chromium_build/build_host.hpp"
#include "chromium_build/git_runner.hpp"
#include "chromium_build/paths.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

// Bytes that do not decode count as white space, so the caller refuses them too.
bool has_white_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto c = decode_utf8(text, at);
    if (!c || is_unicode_whitespace(*c)) return true;
  }
  return false;
}

// The limit is 512 bytes, not characters. The text is judged first, so the file system is not
// asked about a malformed path.
bool checkout_text_valid(std::string_view text) {
  if (text.empty() || text.size() > 512 || !is_valid_utf8(text)) return false;
  if (has_control_characters(text) || has_white_space(text)) return false;
  fs::path path{std::string(text)};
  return is_local_disk_path(path) && ancestors_free_of_reparse_points(path);
}

// The trimmed single line of a successful run, or none.
std::optional<std::string> one_line(const GitRunOutput& run) {
  if (!run.succeeded() || !is_valid_utf8(run.stdout_bytes)) return std::nullopt;
  std::string line = trim_unicode_whitespace(run.stdout_bytes);
  // Trimming has removed the final line feed, so "abc\n" gives "abc", while "a\nb" still holds one
  // and gives none.
  if (line.empty() || line.find('\n') != std::string::npos) return std::nullopt;
  return line;
}

// The path's own kind, so a link to a folder is not a Directory; a missing path gives false.
bool own_kind_is(const fs::path& path, platform::FileKind kind) {
  auto info = platform::stat_no_follow(path);
  return info && info->kind == kind;
}
bool neither_directory_nor_link(const fs::path& path) {
  auto info = platform::stat_no_follow(path);
  return info && info->kind != platform::FileKind::Directory && info->kind != platform::FileKind::Symlink;
}

// Looks at .git without running git. A .git that is a file pointing elsewhere, as in linked
// worktrees, is refused, and so is a link.
bool repository_layout_ready(const fs::path& checkout) {
  const fs::path git = checkout / ".git";
  if (!own_kind_is(git, platform::FileKind::Directory)) return false;
  if (!neither_directory_nor_link(git / "HEAD") || !neither_directory_nor_link(git / "config")) return false;
  if (!own_kind_is(git / "objects", platform::FileKind::Directory) || !own_kind_is(git / "refs", platform::FileKind::Directory))
    return false;
  // These may be absent, but if present they must be real folders, not links that lead to objects
  // elsewhere.
  for (const char* name : {"pack", "info"}) {
    fs::path sub = git / "objects" / name;
    if (platform::stat_no_follow(sub) && !own_kind_is(sub, platform::FileKind::Directory)) return false;
  }
  fs::path packed = git / "packed-refs";
  if (platform::stat_no_follow(packed) && !is_plain_file(packed)) return false;
  return true;
}

}  // namespace

// Also applied to git's own answer, so both sides have one spelling and can be compared as plain
// strings.
bool is_git_revision(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The origin must equal one of these exactly; a trailing slash, for instance, does not match.
std::vector<std::string> official_origins() {
  std::string base = "https://" + official_source_host() + "/chromium/src";
  return {base, base + ".git"};
}

// Filters name commands that git may run when it compares files, includes pull in settings this
// listing does not expand, and the worktree extension makes git read a further config file. Any of
// them refuses the repository.
bool repository_config_is_acceptable(std::string_view listing) {
  // Entries are "key\nvalue\0" (a key without value has no line feed). git lower-cases section and key names.
  std::size_t at = 0;
  while (at < listing.size()) {
    std::size_t end = listing.find('\0', at);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view entry = listing.substr(at, end - at);
    // "filter.x.clean\ncat" gives the key "filter.x.clean"; without a line feed the whole entry is
    // the key.
    std::string key = ascii_lower(entry.substr(0, entry.find('\n')));
    if (key.starts_with("filter.") || key.starts_with("include.") || key.starts_with("includeif.") ||
        key == "extensions.worktreeconfig")
      return false;
    at = end + 1;
  }
  return true;
}

Result<ChromiumSourceCheckoutReport> inspect_chromium_source_checkout(const std::string& checkout_text,
                                                                      const std::string& expected_revision) {
  if (!is_git_revision(expected_revision)) return fail("Chromium 源码预期提交必须是 40 位小写十六进制 Git revision");
  ChromiumSourceCheckoutReport r;
  r.app_version = std::string(config::kAppVersion);
  r.policy_revision = "chromium-source-checkout-v1-2026-08-28";
  r.expected_revision = expected_revision;
  const fs::path checkout(checkout_text);

  // A timeout in any probe stays recorded and blocks readiness at the end.
  auto git = [&](const fs::path& folder, std::vector<std::string> args) {
    auto run = run_hardened_git(folder, args);
    if (run && run->timed_out) r.probe_timed_out = true;
    return run;
  };

  r.checkout_path_valid = checkout_text_valid(checkout_text);
  if (r.checkout_path_valid) {
    r.checkout_exists = path_exists(checkout);
    if (r.checkout_exists) r.checkout_plain_directory = is_plain_directory(checkout);
  }

  std::error_code ec;
  // The version probe runs in the current folder, as the checkout may not exist or may have failed
  // its checks.
  fs::path cwd = fs::current_path(ec);
  if (!ec && !cwd.empty()) {
    if (auto run = git(cwd, {"--version"})) {
      auto line = one_line(*run);
      r.git_available = line && line->size() >= 12 && line->size() <= 128 && line->starts_with("git version ");
    }
  }

  if (r.git_available && r.checkout_plain_directory && repository_layout_ready(checkout)) {
    bool config_ok = false;
    // The first git command run in the checkout; the later ones wait until its config is accepted.
    if (auto run = git(checkout, {"config", "--local", "--null", "--list"}))
      config_ok = run->succeeded() && repository_config_is_acceptable(run->stdout_bytes);
    if (config_ok) {
      // Git searches upwards for a repository, so a folder inside another one would answer with
      // the outer root. Comparing real paths shows that the checkout is the root itself.
      if (auto run = git(checkout, {"rev-parse", "--show-toplevel"})) {
        if (auto line = one_line(*run)) {
          auto top = platform::real_path(fs::path(*line));
          auto own = platform::real_path(checkout);
          r.git_repository_ready = top && own && *top == *own;
        }
      }
    }
  }

  if (r.git_repository_ready) {
    if (auto run = git(checkout, {"rev-parse", "--verify", "HEAD^{commit}"})) {
      auto line = one_line(*run);
      if (line && is_git_revision(*line)) {
        // Kept even when it differs from the expected one, so the report shows what was found.
        r.actual_revision = *line;
        r.head_revision_ready = *line == expected_revision;
      }
    }
    if (auto run = git(checkout, {"config", "--get", "remote.origin.url"})) {
      if (auto line = one_line(*run))
        for (const auto& origin : official_origins()) r.origin_ready = r.origin_ready || *line == origin;
    }
    // With --quiet, differences show in the exit code, so success means none. Untracked files are
    // not compared and do not count as changes.
    if (auto run = git(checkout, {"diff-index", "--quiet", "--no-ext-diff", "--no-textconv", "--ignore-submodules=none",
                                  "HEAD", "--"}))
      r.tracked_tree_clean = run->succeeded() && run->stdout_bytes.empty();
    // ls-files answers from the index and would not notice a core file that is gone or replaced by
    // a link, so the disk is checked first.
    bool files_ok = true;
    for (const char* name : {"DEPS", "BUILD.gn", "chrome/app/chrome_main.cc"}) {
      fs::path file = checkout / name;
      if (!neither_directory_nor_link(file) || !ancestors_free_of_reparse_points(file)) {
        files_ok = false;
        break;
      }
    }
    if (files_ok) {
      // One untracked name makes the command fail. The output follows the index's byte order,
      // upper case first, not the order of the arguments.
      if (auto run = git(checkout, {"ls-files", "--error-unmatch", "--", "DEPS", "BUILD.gn", "chrome/app/chrome_main.cc"}))
        r.core_files_ready = run->succeeded() && is_valid_utf8(run->stdout_bytes) &&
                             run->stdout_bytes == "BUILD.gn\nDEPS\nchrome/app/chrome_main.cc\n";
    }
  }

  // Only the first failed stage is named, since the flags after it are false merely because their
  // checks did not run.
  auto& b = r.blockers;
  if (!r.checkout_path_valid)
    b.emplace_back("checkout_path_invalid");
  else if (!r.checkout_exists)
    b.emplace_back("checkout_missing");
  else if (!r.checkout_plain_directory)
    b.emplace_back("checkout_not_plain_directory");
  else if (!r.git_available)
    b.emplace_back("git_unavailable");
  else if (!r.git_repository_ready)
    b.emplace_back("git_repository_invalid");
  // These four are independent, so several can appear together.
  if (r.git_repository_ready) {
    if (!r.origin_ready) b.emplace_back("origin_not_official");
    if (!r.head_revision_ready) b.emplace_back("head_revision_mismatch");
    if (!r.tracked_tree_clean) b.emplace_back("tracked_tree_dirty");
    if (!r.core_files_ready) b.emplace_back("core_files_missing_or_untracked");
  }
  if (r.probe_timed_out) b.emplace_back("git_probe_timeout");
  // Readiness is just an empty list, so a new condition must add a blocker above this line to
  // count.
  r.ready = b.empty();
  r.generated_at = format_rfc3339(now_utc());
  return r;
}

// Writes findings about the checkout but not its path.
Json to_json(const ChromiumSourceCheckoutReport& r) {
  Json o = Json::object();
  o["formatVersion"] = r.format_version;
  o["appVersion"] = r.app_version;
  o["generatedAt"] = r.generated_at;
  o["policyRevision"] = r.policy_revision;
  o["supported"] = r.supported;
  o["checkoutPathValid"] = r.checkout_path_valid;
  o["checkoutExists"] = r.checkout_exists;
  o["checkoutPlainDirectory"] = r.checkout_plain_directory;
  o["gitAvailable"] = r.git_available;
  o["gitRepositoryReady"] = r.git_repository_ready;
  o["originReady"] = r.origin_ready;
  o["expectedRevision"] = r.expected_revision;
  // The key is present even without a valid commit, with null as its value.
  o["actualRevision"] = r.actual_revision ? Json(*r.actual_revision) : Json(nullptr);
  o["headRevisionReady"] = r.head_revision_ready;
  o["trackedTreeClean"] = r.tracked_tree_clean;
  o["coreFilesReady"] = r.core_files_ready;
  o["probeTimedOut"] = r.probe_timed_out;
  o["ready"] = r.ready;
  serialize_blockers_field(o, r.blockers);
  o["privateInputsOmitted"] = r.private_inputs_omitted;
  return o;
}

}  // namespace dovevid::chromium_build

/*
 * Checks that a built Chromium package folder holds exactly the files its JSON manifest declares,
 * with the declared sizes and SHA-256 digests. preflight_runtime_package drives it: the build
 * artifact preflight runs first, then the manifest is read and its digest compared with the
 * caller's. Parsing, walking the folder and hashing the files each wait for the stage before them
 * to pass. Outcomes are kept as flags, from which the blocker strings are derived, and to_json
 * writes the finished report. A broken package shows up as blockers, while a malformed manifest
 * digest or an error from the build preflight ends the call with that error.
 */
#include "chromium_build/runtime_package.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/report_json.hpp"
#include "config/app_config.hpp"
#include "platform/files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

using platform::FileKind;

// Both manifest bounds are inclusive and are tested before the file is opened, so the read buffer
// stays near 1 MiB at most.
constexpr std::uint64_t kManifestMinimum = 256;
constexpr std::uint64_t kManifestMaximum = 1048576;
// The package folder itself counts towards this limit.
constexpr std::size_t kMaxDirectories = 1024;
constexpr std::size_t kMaxFiles = 4096;
// 2 GiB for one file and 8 GiB for the package, both inclusive: four files of the full 2 GiB still
// fit.
constexpr std::uint64_t kFileMaximum = 2147483648ull;
constexpr std::uint64_t kPackageMaximum = 8589934592ull;

// Compared exactly, including case and the "/" separator, with the paths listed in the manifest.
constexpr std::array<std::string_view, 9> kRequiredFiles{
    "chrome.exe",  "chrome.dll",           "chrome_100_percent.pak", "chrome_200_percent.pak", "resources.pak",
    "icudtl.dat", "v8_context_snapshot.bin", "locales/en-US.pak",      "locales/zh-CN.pak"};

// Lower case is refused because digests are compared as plain text with upper-case output; a
// lower-case digest could never match.
bool is_upper_digest(std::string_view v) {
  if (v.size() != 64) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Compares identity, size and both times, since a rewrite of equal length leaves the size as it
// was.
bool same_stamp(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.same_file(b) && a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

// Nothing a package walk may enter or take as a file: a link, a mount root, a FIFO, a socket or a device.
bool unwalkable(const platform::FileInfo& info) {
  return info.is_reparse_point || (info.kind != FileKind::Regular && info.kind != FileKind::Directory);
}

constexpr std::string_view kUnreadable = "runtime manifest unreadable";

// Checks the type first, so a number or null in the manifest becomes an ordinary error rather than
// an exception from get.
Result<std::string> text_member(const Json& j) {
  if (!j.is_string()) return fail(std::string(kUnreadable));
  return j.get<std::string>();
}

}  // namespace

// Checks only the shape of the JSON: exact member names and value types. An empty file list or an
// odd path still parses; the count is limited in preflight_runtime_package and the entries in
// check_runtime_manifest_entries.
Result<ChromiumRuntimeManifest> parse_runtime_manifest(std::string_view bytes) {
  auto doc = TRY(parse_json_strict(bytes, kUnreadable));
  if (!doc.is_object()) return fail(std::string(kUnreadable));
  TRY(require_exact_members(doc, {"formatVersion", "files"}, kUnreadable));
  const Json& version = doc["formatVersion"];
  // The range test has to precede the narrowing cast: 257 would otherwise become 1 and pass for a
  // supported version. Negative and fractional numbers fail the unsigned test.
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() > 255) return fail(std::string(kUnreadable));
  ChromiumRuntimeManifest manifest;
  manifest.format_version = static_cast<std::uint8_t>(version.get<std::uint64_t>());
  const Json& files = doc["files"];
  if (!files.is_array()) return fail(std::string(kUnreadable));
  for (const Json& entry : files) {
    if (!entry.is_object()) return fail(std::string(kUnreadable));
    // Runs before the lookups below, which rely on the three keys being there.
    TRY(require_exact_members(entry, {"path", "bytes", "sha256"}, kUnreadable));
    ChromiumRuntimeManifestFile file;
    file.path = TRY(text_member(entry["path"]));
    if (!entry["bytes"].is_number_unsigned()) return fail(std::string(kUnreadable));
    file.bytes = entry["bytes"].get<std::uint64_t>();
    file.sha256 = TRY(text_member(entry["sha256"]));
    manifest.files.push_back(std::move(file));
  }
  return manifest;
}

// Accepts relative paths of 1 to 240 characters from a small ASCII set, with "/" as separator.
// Colons, backslashes and spaces fall outside the set, so drive prefixes cannot occur.
bool is_safe_runtime_relative_path(std::string_view path) {
  if (path.empty() || path.size() > 240 || path.front() == '/' || path.back() == '/') return false;
  for (char c : path) {
    const unsigned char u = static_cast<unsigned char>(c);
    const bool allowed = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                         u == '.' || u == '_' || u == '/';
    if (!allowed) return false;
  }
  static constexpr std::array<std::string_view, 22> kDevices{
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  std::size_t start = 0;
  // At the last component end equals the path size, so start becomes size + 1 and the loop stops.
  // In "a//b" the second round starts at 2 and finds "/" at 2, which gives an empty component and
  // a refusal.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (component.empty() || component.size() > 80 || component == "." || component == "..") return false;
    // Windows reserves device names whatever the extension, so only the part before the first dot
    // is compared: "NUL.tar.gz" gives "nul" and is refused, "console.dll" gives "console" and
    // passes. A name such as ".config" has an empty stem and skips the test.
    std::string_view stem = component.substr(0, component.find('.'));
    if (!stem.empty()) {
      const std::string lower = ascii_lower(stem);
      if (std::find(kDevices.begin(), kDevices.end(), lower) != kDevices.end()) return false;
    }
    start = end + 1;
  }
  return true;
}

// Returns nothing at the first bad entry, otherwise the paths in manifest order and the sum of the
// sizes. An empty list passes here with a total of 0.
std::optional<ManifestEntriesSummary> check_runtime_manifest_entries(const std::vector<ChromiumRuntimeManifestFile>& files) {
  ManifestEntriesSummary summary;
  std::set<std::string> folded;
  const std::string* previous = nullptr;
  for (const auto& f : files) {
    // Paths must rise strictly in byte order, which also rules out exact duplicates. Upper case
    // sorts before lower case, so "Z.dll" must come before "a.dll".
    if (previous && !(*previous < f.path)) return std::nullopt;
    if (!is_safe_runtime_relative_path(f.path)) return std::nullopt;
    // "A.dll" and "a.dll" satisfy the order above but would be one file on a file system that
    // ignores case.
    if (!folded.insert(ascii_lower(f.path)).second) return std::nullopt;
    if (f.bytes < 1 || f.bytes > kFileMaximum) return std::nullopt;
    // Written as a subtraction so the sum cannot overflow. It relies on the size check just above:
    // f.bytes is at most 2 GiB here, so the right side never wraps below zero.
    if (summary.total_bytes > kPackageMaximum - f.bytes) return std::nullopt;
    summary.total_bytes += f.bytes;
    if (!is_upper_digest(f.sha256)) return std::nullopt;
    summary.paths.push_back(f.path);
    previous = &f.path;
  }
  return summary;
}

// Collects the regular files below the package, keyed by "/"-separated relative path, using an
// explicit stack instead of recursion. One refused entry discards the whole result. Visiting order
// has no effect, because the map sorts its keys.
std::optional<std::map<std::string, fs::path>> walk_runtime_package_tree(const fs::path& package) {
  std::map<std::string, fs::path> files;
  std::set<std::string> folded;
  std::vector<std::pair<fs::path, std::string>> stack{{package, ""}};  // folder, its relative path
  std::size_t directories = 0;
  while (!stack.empty()) {
    // Moved out before the pop, as the pushes further down may reallocate the stack.
    auto [folder, relative] = std::move(stack.back());
    stack.pop_back();
    if (++directories > kMaxDirectories) return std::nullopt;
    // A subfolder was already examined when it was pushed, but may have been replaced since; for
    // the package folder this is the first look.
    auto own = platform::stat_no_follow(folder);
    // The package folder itself may be a mount root; nothing below it may be.
    if (!own || own->kind != FileKind::Directory || (own->is_reparse_point && !relative.empty())) return std::nullopt;
    auto names = platform::list_directory_names(folder, kMaxFiles + kMaxDirectories + 1);
    if (!names) return std::nullopt;
    for (const std::string& name : *names) {
      auto info = platform::stat_no_follow(folder / name);
      // Refused before anything is opened: a FIFO would block the check for good.
      if (!info || unwalkable(*info)) return std::nullopt;
      // On Linux "\" is part of a name: read as a separator it would let "locales\en-US.pak" pass for
      // "locales/en-US.pak".
      if (name.find('\\') != std::string::npos) return std::nullopt;
      const std::string path = relative.empty() ? name : relative + "/" + name;
      if (info->kind == FileKind::Directory) {
        stack.emplace_back(folder / name, path);
        continue;
      }
      // The manifest does not list itself, so it is left out of the comparison. Only the relative
      // path at the top matches; a file of the same name in a subfolder counts like any other.
      if (path == kRuntimeManifestName) continue;
      if (!is_safe_runtime_relative_path(path)) return std::nullopt;
      if (!folded.insert(ascii_lower(path)).second) return std::nullopt;
      // The size is tested after the insertion, so 4096 files pass and one more is refused.
      if (!files.emplace(path, folder / name).second || files.size() > kMaxFiles) return std::nullopt;
    }
  }
  return files;
}

// Goes through the declared files in manifest order and stops at the first failure. Undeclared
// extras in the walked map go unnoticed here; the caller compares the two sets of paths
// beforehand.
PackageFilesVerdict verify_runtime_package_files(const std::vector<ChromiumRuntimeManifestFile>& files,
                                                 const std::map<std::string, fs::path>& walked) {
  for (const auto& f : files) {
    auto it = walked.find(f.path);
    if (it == walked.end()) return PackageFilesVerdict::Invalid;
    const bool safe = ancestors_free_of_reparse_points(it->second) && is_plain_file(it->second);
    // The declared size serves as both lower and upper bound, so a wrong length yields Invalid and
    // HashMismatch is left for files of the right size with other content.
    auto check = hash_plain_file_bounded(it->second, safe, f.bytes, f.bytes, f.sha256);
    if (!check.exists || !check.plain_file || !check.size_within_bounds || !check.stable_read)
      return PackageFilesVerdict::Invalid;
    if (!check.matches_expected) return PackageFilesVerdict::HashMismatch;
  }
  return PackageFilesVerdict::Ready;
}

Result<ChromiumRuntimePackageReport> preflight_runtime_package(
    const std::string& workspace, const std::string& checkout, const std::string& expected_revision,
    const std::string& expected_build_ninja_sha256, const std::string& expected_toolchain_ninja_sha256,
    const std::string& expected_chrome_executable_sha256, const std::string& expected_runtime_manifest_sha256) {
  if (!is_upper_digest(expected_runtime_manifest_sha256))
    return fail("Chromium 运行时清单预期 SHA-256 必须是 64 位大写十六进制");
  ChromiumRuntimePackageReport r;
  r.build_artifact = TRY(preflight_build_artifact(workspace, checkout, expected_revision, expected_build_ninja_sha256,
                                                  expected_toolchain_ninja_sha256, expected_chrome_executable_sha256));
  auto& p = r.runtime_package;
  p.expected_manifest_sha256 = expected_runtime_manifest_sha256;
  const fs::path package = fs::path(checkout) / "out" / "Dovevid-package";
  const fs::path manifest_path = package / std::string(kRuntimeManifestName);

  // Present means that something exists at this path. A regular file there therefore ends as an
  // unsafe path, not as a missing package.
  if (auto own = platform::stat_no_follow(package)) {
    p.directory_present = true;
    auto again = platform::stat_no_follow(package);
    // A mount root is allowed as the package folder (not below it); a link never.
    if (again && again->kind == FileKind::Directory) {
      p.directory_plain = true;
      p.ancestors_secure = ancestors_free_of_reparse_points(package);
    }
  }
  p.manifest_present = static_cast<bool>(platform::stat_no_follow(manifest_path));
  std::string manifest_bytes;
  // Each flag is set as its stage passes, so the report shows how far the manifest got. The path
  // is examined anew between stages because it can change at any moment.
  if (p.ancestors_secure) {
    auto second = platform::stat_no_follow(manifest_path);
    if (second && second->kind == FileKind::Regular && ancestors_free_of_reparse_points(manifest_path)) {
      p.manifest_regular_file = true;
      auto third = platform::stat_no_follow(manifest_path);
      if (third && third->size >= kManifestMinimum && third->size <= kManifestMaximum) {
        p.manifest_bounded = true;
        auto fourth = platform::stat_no_follow(manifest_path);
        if (fourth && fourth->kind == FileKind::Regular && fourth->size >= kManifestMinimum &&
            fourth->size <= kManifestMaximum && ancestors_free_of_reparse_points(manifest_path)) {
          // O_NONBLOCK keeps the open from hanging if a FIFO has taken the manifest's place since
          // the last look.
          if (auto fd = platform::open_without_links(manifest_path, O_RDONLY | O_NONBLOCK)) {
            auto before = platform::stat_fd(fd->get());
            // Ties the open descriptor to the file just examined by path; from here on the bytes
            // come from the descriptor.
            if (before && before->kind == FileKind::Regular && before->size == fourth->size && before->same_file(*fourth)) {
              // Asks for one byte more than the size so that growth shows: for a 300-byte file it
              // requests 301 and accepts the result only if exactly 300 arrive.
              auto bytes = platform::read_at(fd->get(), 0, static_cast<std::size_t>(before->size) + 1);
              auto after = platform::stat_fd(fd->get());
              if (bytes && after && same_stamp(*before, *after) && bytes->size() == before->size &&
                  ancestors_free_of_reparse_points(manifest_path) && is_plain_file(manifest_path)) {
                p.manifest_stable_read = true;
                p.actual_manifest_sha256 = sha256_upper_hex(*bytes);
                manifest_bytes = std::move(*bytes);
              }
            }
          }
        }
      }
    }
  }
  p.manifest_hash_matches = p.actual_manifest_sha256 && *p.actual_manifest_sha256 == expected_runtime_manifest_sha256;

  bool files_invalid = false, files_hash_mismatch = false, undeclared = false, files_ready = false;
  std::optional<ChromiumRuntimeManifest> manifest;
  std::optional<ManifestEntriesSummary> summary;
  // The content is parsed only once its digest equals the one the caller supplied.
  if (p.manifest_hash_matches) {
    if (auto parsed = parse_runtime_manifest(manifest_bytes); parsed && parsed->format_version == 1 &&
                                                              parsed->files.size() >= 9 && parsed->files.size() <= 4096) {
      summary = check_runtime_manifest_entries(parsed->files);
      bool valid = summary.has_value();
      // If the entries were refused, summary is empty; testing valid first keeps it from being
      // dereferenced.
      for (auto required : kRequiredFiles)
        if (valid && std::find(summary->paths.begin(), summary->paths.end(), required) == summary->paths.end()) valid = false;
      if (valid) {
        // The digest declared for chrome.exe must equal the one also given to
        // preflight_build_artifact, which ties the packaged executable to the checked build.
        auto exe = std::find_if(parsed->files.begin(), parsed->files.end(), [](const auto& f) { return f.path == "chrome.exe"; });
        valid = exe != parsed->files.end() && exe->bytes >= kPeMinimumBytes && exe->bytes <= kPeMaximumBytes &&
                exe->sha256 == expected_chrome_executable_sha256;
      }
      if (valid) {
        p.manifest_schema_valid = true;
        p.file_count = static_cast<std::uint32_t>(parsed->files.size());
        p.total_bytes = summary->total_bytes;
        manifest = std::move(*parsed);
      }
    }
  }
  if (p.manifest_schema_valid) {
    auto first = walk_runtime_package_tree(package);
    if (!first) {
      files_invalid = true;
    } else {
      std::set<std::string> declared(summary->paths.begin(), summary->paths.end()), found;
      for (const auto& [path, full] : *first) found.insert(path);
      // The sets must be equal both ways, so a declared file absent from the disk lands here as
      // well as an extra one.
      if (declared != found) {
        undeclared = true;
      } else {
        p.no_undeclared_files = true;
        auto verdict = verify_runtime_package_files(manifest->files, *first);
        files_ready = verdict == PackageFilesVerdict::Ready;
        files_invalid = verdict == PackageFilesVerdict::Invalid;
        files_hash_mismatch = verdict == PackageFilesVerdict::HashMismatch;
        // A second walk after every digest: files added or removed meanwhile make the package invalid.
        auto second = walk_runtime_package_tree(package);
        if (!second || *second != *first) {
          files_invalid = true;
          files_ready = false;
        }
      }
    }
  }
  p.required_files_ready = p.declared_files_ready = files_ready;
  r.runtime_package_ready = p.directory_present && p.directory_plain && p.ancestors_secure && p.manifest_present &&
                            p.manifest_regular_file && p.manifest_bounded && p.manifest_stable_read &&
                            p.manifest_hash_matches && p.manifest_schema_valid && files_ready && p.no_undeclared_files;

  r.build_artifact_ready = r.build_artifact.ready;
  // Recorded independently of the package, whose own chain below names only the first stage that
  // failed until the file checks are reached.
  if (!r.build_artifact_ready) r.blockers.emplace_back("build_artifact_not_ready");
  if (!p.directory_present)
    r.blockers.emplace_back("chromium_runtime_package_missing");
  else if (!p.directory_plain || !p.ancestors_secure)
    r.blockers.emplace_back("chromium_runtime_package_path_unsafe");
  else if (!p.manifest_present)
    r.blockers.emplace_back("chromium_runtime_manifest_missing");
  else if (!p.manifest_regular_file || !p.manifest_bounded || !p.manifest_stable_read)
    r.blockers.emplace_back("chromium_runtime_manifest_invalid");
  else if (!p.manifest_hash_matches)
    r.blockers.emplace_back("chromium_runtime_manifest_hash_mismatch");
  else if (!p.manifest_schema_valid)
    r.blockers.emplace_back("chromium_runtime_manifest_invalid");
  else {
    // Several file blockers can appear together. A failed first walk leaves no_undeclared_files
    // false and so adds both the invalid and the undeclared blocker.
    if (files_invalid || (!files_ready && !files_hash_mismatch && !undeclared))
      r.blockers.emplace_back("chromium_runtime_files_invalid");
    if (files_hash_mismatch) r.blockers.emplace_back("chromium_runtime_files_hash_mismatch");
    if (!p.no_undeclared_files) r.blockers.emplace_back("chromium_runtime_files_undeclared");
  }
  r.supported = r.build_artifact.supported;
  // Readiness rests on the blocker list, not on runtime_package_ready. Each condition of that flag
  // has a blocker above, and a new condition needs one too.
  r.ready = r.supported && r.blockers.empty();
  stamp_report(r, "chromium-runtime-package-v1-2026-08-28", expected_revision);
  return r;
}

Json to_json(const ChromiumRuntimePackageReport& r) {
  Json o = report_head(r);
  o["buildArtifactReady"] = r.build_artifact_ready;
  o["runtimePackageReady"] = r.runtime_package_ready;
  o["ready"] = r.ready;
  o["blockers"] = string_list(r.blockers);
  const auto& p = r.runtime_package;
  Json c = Json::object();
  c["directoryPresent"] = p.directory_present;
  c["directoryPlain"] = p.directory_plain;
  c["ancestorsSecure"] = p.ancestors_secure;
  c["manifestPresent"] = p.manifest_present;
  c["manifestRegularFile"] = p.manifest_regular_file;
  c["manifestBounded"] = p.manifest_bounded;
  c["manifestStableRead"] = p.manifest_stable_read;
  c["expectedManifestSha256"] = p.expected_manifest_sha256;
  // Null means that no stable read of the manifest succeeded, as distinct from a digest that was
  // computed but differs.
  c["actualManifestSha256"] = p.actual_manifest_sha256 ? Json(*p.actual_manifest_sha256) : Json(nullptr);
  c["manifestHashMatches"] = p.manifest_hash_matches;
  c["manifestSchemaValid"] = p.manifest_schema_valid;
  c["fileCount"] = p.file_count;
  c["totalBytes"] = p.total_bytes;
  c["requiredFilesReady"] = p.required_files_ready;
  c["declaredFilesReady"] = p.declared_files_ready;
  c["noUndeclaredFiles"] = p.no_undeclared_files;
  c["executionPerformed"] = p.execution_performed;
  o["runtimePackage"] = std::move(c);
  o["buildArtifact"] = to_json(r.build_artifact);
  o["privateInputsOmitted"] = r.private_inputs_omitted;
  return o;
}

}  // namespace dovevid::chromium_build

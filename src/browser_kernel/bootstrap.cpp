/*
 * Installs the Chromium kernel package found beside the program, or confirms that it is already
 * the active one. The bootstrap manifest fixes the version and three digests, and the archive, its
 * signature document and the manifest inside the ZIP must all agree with it. Only then is a
 * publisher policy written if none exists, and the package activated or published. The order
 * matters: the active kernel and its leases are looked at before the archive is hashed, and a
 * refusal up to that point leaves the active manifest alone. A last status check, read anew from
 * disk, decides whether the import counts as done.
 */
#include "browser_kernel/bootstrap.hpp"

#include <array>
#include <cerrno>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "browser_kernel/activation.hpp"
#include "browser_kernel/package.hpp"
#include "browser_kernel/policy.hpp"
#include "browser_kernel/publish.hpp"
#include "browser_kernel/record_json.hpp"
#include "browser_kernel/status.hpp"
#include "browser_kernel/store.hpp"
#include "browser_kernel/tree.hpp"
#include "platform/files.hpp"
#include "profiles/process_leases.hpp"

namespace dovevid::browser_kernel {
namespace pf = dovevid::platform;

namespace {

constexpr std::string_view kUntrustedFolder = "内置 Chromium 引导目录不是可信普通目录";

// The order is part of the contract: read_bootstrap_manifest picks the values by index and fills
// BootstrapManifest by position, so a field added or moved here must move in both places.
constexpr std::array<FieldSpec, 5> kBootstrapFields{{
    {"formatVersion", FieldType::U8, true},
    {"version", FieldType::String, true},
    {"archiveSha256", FieldType::String, true},
    {"signatureSha256", FieldType::String, true},
    {"signingPublicKeySpkiSha256", FieldType::String, true},
}};
constexpr RecordSpec kBootstrapSpec{"BundledChromiumBootstrapManifest", kBootstrapFields};

struct BootstrapManifest {
  std::uint64_t formatVersion = 0;
  std::string version;
  std::string archiveSha256;
  std::string signatureSha256;
  std::string signingPublicKeySpkiSha256;
};

// Ignores letter case by raising both sides to upper case; two empty digests compare equal.
bool same_digest(std::string_view a, std::string_view b) { return a.size() == b.size() && upper(a) == upper(b); }

// The program's own installed files are trusted only while nobody but root or the running user could have
// put them there: owned by one of the two and writable by no one else.
bool trusted_installed_entry(const pf::FileInfo& info) {
  // The owner must be root or the effective user; any other owner could change the mode again,
  // whatever the bits say now.
  if (info.owner != 0 && info.owner != pf::effective_user_id()) return false;
  // The mask 022 covers the write bits of group and others: 0755 and 0644 pass, 0775 is refused
  // for its group write bit.
  return (info.mode & 022) == 0;
}

// Missing files are left to the reads that follow, which name them; anything present must be a trusted file.
Status check_bootstrap_folder(const fs::path& folder) {
  auto info = pf::stat_no_follow(folder);
  if (!info) return fail(with_os_error("无法读取内置 Chromium 引导目录：{}", info.error()));
  // The folder is held to the same rule as its files, because write access to a folder is enough
  // to replace the files in it, whatever their own modes are.
  if (info->kind != pf::FileKind::Directory || info->is_reparse_point || !trusted_installed_entry(*info))
    return fail(std::string(kUntrustedFolder));
  for (const char* name : {"bootstrap.json", "kernel.zip", "kernel.zip.sig.json"}) {
    auto file = pf::stat_no_follow(folder / name);
    if (!file) {
      if (file.error() == ENOENT) continue;
      return fail(with_os_error("无法读取内置 Chromium 引导目录：{}", file.error()));
    }
    if (file->kind != pf::FileKind::Regular || file->is_reparse_point || !trusted_installed_entry(*file))
      return fail(std::string(kUntrustedFolder));
  }
  return ok();
}

// Fully checks the shape of the values before returning, so callers can use the version in paths
// and the digests in comparisons without testing them again.
Result<BootstrapManifest> read_bootstrap_manifest(const fs::path& folder) {
  std::string bytes = TRY(read_bounded_kernel_file(folder / "bootstrap.json", 8192, "内置 Chromium 引导清单"));
  auto fields = read_record_bytes(bytes, kBootstrapSpec);
  if (!fields) return fail("内置 Chromium 引导清单不是严格可解析的 JSON");
  // Index 0 is the only number; the other four are text, in the order of kBootstrapFields.
  BootstrapManifest m{(*fields)[0].number, (*fields)[1].text, (*fields)[2].text, (*fields)[3].text,
                      (*fields)[4].text};
  if (m.formatVersion != 1) return fail("内置 Chromium 引导清单版本不受支持");
  if (m.version.size() > 64 || !is_kernel_version_number(m.version)) return fail("内置 Chromium 引导清单的内核版本无效");
  const std::pair<const std::string*, std::string_view> digests[] = {
      {&m.archiveSha256, "ZIP"}, {&m.signatureSha256, "签名文档"}, {&m.signingPublicKeySpkiSha256, "签名公钥"}};
  // Only 64 upper-case hex digits are accepted, which is why the signature document's upper-case
  // digest can later be compared with a plain !=.
  for (const auto& [digest, name] : digests)
    if (!is_upper_hex_text(*digest, 64))
      return fail("内置 Chromium 引导清单的" + std::string(name) + " SHA-256 无效");
  return m;
}

// Whether the entry exists, looked at without following a link; a failure other than "absent" is a message.
Result<bool> entry_exists(const fs::path& path, std::string_view message) {
  auto info = pf::stat_no_follow(path);
  if (info) return true;
  if (info.error() == ENOENT) return false;
  return fail(with_os_error(message, info.error()));
}

// An installed folder holds the built-in package when its stored signature carries the same three digests.
Result<bool> holds_built_in_package(const fs::path& versions, std::string_view label, const BootstrapManifest& m) {
  auto signature = read_installed_package_signature(versions / std::string(label), label);
  // A signature that is missing or can't be read means "not this package" and isn't passed on as
  // an error, so the caller goes on to try the revision label.
  if (!signature || !*signature) return false;
  return same_digest((*signature)->archiveSha256, m.archiveSha256) &&
         same_digest((*signature)->packageSignatureSha256, m.signatureSha256) &&
         same_digest((*signature)->signingPublicKeySpkiSha256, m.signingPublicKeySpkiSha256);
}

}  // namespace

// Resources are looked for in the folder that holds the running executable, so the result doesn't
// depend on the working directory.
Result<fs::path> application_resource_folder() {
  auto executable = pf::running_executable_path();
  if (!executable) return fail(with_os_error("无法定位应用资源目录：{}", executable.error()));
  return executable->parent_path();
}

// Can be run at each start: once the built-in package is active it returns AlreadyVerified before
// hashing the archive. Failures after the policy is written leave that policy in place, and a
// later run accepts it because it names the same signing key.
Result<BuiltInKernelOutcome> bootstrap_bundled_kernel(const fs::path& resources, const fs::path& root,
                                                      const BootstrapOptions& options) {
  const fs::path chromium = kernel_folder(root);
  const fs::path active_path = chromium / "active.json";
  // In this kind of build an existing active.json decides alone: it must verify, and if it doesn't
  // the error is returned and the built-in package isn't tried. The built-in package is used only
  // when there is no active manifest.
  if (options.cloud_release_build) {
    if (TRY(entry_exists(active_path, "无法读取活动内核清单：{}"))) {
      TRY(resolve_active_kernel(root));
      return BuiltInKernelOutcome::AlreadyVerified;
    }
  }
  const fs::path folder = resources / kBootstrapFolderName;
  // Only a missing folder means there is no built-in kernel. Other stat failures are left to
  // check_bootstrap_folder, which reports them.
  if (auto info = pf::stat_no_follow(folder); !info && info.error() == ENOENT) return BuiltInKernelOutcome::NoBuiltInKernel;
  TRY(check_bootstrap_folder(folder));
  const BootstrapManifest built_in = TRY(read_bootstrap_manifest(folder));

  auto status = TRY(compute_chromium_kernel_status(root));
  if (status.available) {
    auto bytes = TRY(read_active_kernel_manifest(active_path));
    if (!bytes) return fail("活动内核清单丢失");
    auto active = read_active_manifest_record(*bytes, ManifestRecordName::Active);
    if (!active) return fail("活动内核清单无效");
    // The digests decide here, not the version number, so another build with the same version
    // still goes on to the update checks.
    if (same_digest(active->archiveSha256, built_in.archiveSha256) &&
        same_digest(active->signingPublicKeySpkiSha256, built_in.signingPublicKeySpkiSha256))
      return BuiltInKernelOutcome::AlreadyVerified;
    // A caller may supply its own counter; otherwise the leases under the root are collected. In
    // both cases a failed count ends the call, so an unknown number isn't taken for zero.
    std::size_t leases = options.count_process_leases ? TRY(options.count_process_leases(root))
                                                      : TRY(profiles::collect_process_leases(root)).size();
    // One lease is enough to put the update off. The active manifest hasn't been touched yet, so
    // running environments keep their kernel and a later start can try again.
    if (leases > 0) return fail("内核更新待完成：请安全停止环境后退出并重新打开主程序；原内核与数据均保留");
    if (compare_kernel_versions(built_in.version, active->version) == VersionOrder::Greater)
      return fail("内置内核旧于现有内核，已拒绝自动降级");
  } else if (pf::stat_no_follow(active_path)) {
    // An active.json that is present but fails verification is left as it is, so a damaged or
    // changed installation shows up as an error and isn't silently replaced.
    return fail("现有 Chromium 活动内核未通过校验，已拒绝用内置内核覆盖");
  }

  // Filled by position as archive path, archive digest, version, signature path, signature digest
  // and key digest. The expected values come from the bootstrap manifest, so publishing checks
  // against the same ones.
  ChromiumKernelImportInput input{(folder / "kernel.zip").string(),     built_in.archiveSha256,
                                  built_in.version,                     (folder / "kernel.zip.sig.json").string(),
                                  built_in.signatureSha256,             built_in.signingPublicKeySpkiSha256};
  fs::path archive = TRY(check_kernel_archive_request(input));
  // The digest is computed once from the file and handed on to the signature check below, which
  // then concerns the bytes hashed here and not merely the value the manifest claims.
  std::string archive_digest = TRY(sha256_file_hex(archive));
  if (!same_digest(archive_digest, built_in.archiveSha256)) return fail("内置 Chromium ZIP SHA-256 与引导清单不一致");
  std::string document = TRY(read_bounded_kernel_file(folder / "kernel.zip.sig.json", 16384, "内置 Chromium 包签名文档"));
  if (sha256_upper_hex(document) != built_in.signatureSha256)
    return fail("内置 Chromium 包签名文档 SHA-256 与引导清单不一致");
  TRY(load_detached_kernel_package_signature({input.signaturePath, input.expectedSignatureSha256,
                                              input.expectedSigningPublicKeySpkiSha256, input.expectedPackageVersion},
                                             archive, archive_digest));
  auto package = TRY(read_kernel_zip_manifest(archive));
  // The ZIP carries its own version. If it differed from the bootstrap manifest, the labels
  // computed below would name a version the package doesn't hold.
  if (package.version != built_in.version) return fail("内置 Chromium ZIP 清单版本与引导清单不一致");

  auto policy = TRY(load_publisher_policy(root));
  if (!policy) {
    // With no policy yet, the first import writes one that names the built-in signing key;
    // activation needs this, as it refuses to work without a policy.
    TRY(write_publisher_policy(root, {"", "", built_in.signingPublicKeySpkiSha256, ""}, std::nullopt));
  } else if (!policy->policy.self_produced() || !trusts_signing_key(policy->policy, built_in.signingPublicKeySpkiSha256)) {
    // An existing policy is never rewritten: it must be self-produced and already accept this key,
    // or the import stops.
    return fail("现有 Chromium 内核来源策略与内置内核签名不一致，已拒绝自动改写");
  }

  // The package may already sit under its plain label (its first install) or under its revision label (a
  // later one beside another package of the same version); either is re-activated, never published twice.
  const fs::path versions = versions_folder(root);
  // Schema 6 is used to work out the name the package would have as a revision, which depends on
  // its archive digest as well as its version.
  const std::string revision = TRY(kernel_version_directory_name(6, built_in.version, built_in.archiveSha256));
  std::optional<std::string> installed;
  // The plain label counts only if its stored signature matches, as another package of the same
  // version may sit there. The revision label is taken on existence alone, because its name comes
  // from the archive digest and the provenance check below still has to pass.
  if (TRY(entry_exists(versions / built_in.version, "无法读取目标内核版本目录：{}")) &&
      TRY(holds_built_in_package(versions, built_in.version, built_in)))
    installed = built_in.version;
  else if (TRY(entry_exists(versions / revision, "无法读取目标内核版本目录：{}")))
    installed = revision;
  std::string label;
  if (installed) {
    // If the folder's provenance doesn't match, the call ends with an error here; it doesn't fall
    // back to publishing the package a second time.
    TRY(verify_active_kernel_provenance(root, *installed, built_in.archiveSha256, built_in.signatureSha256,
                                        built_in.signingPublicKeySpkiSha256));
    TRY(activate_kernel_version(root, *installed));
    label = *installed;
  } else {
    // Publishing returns the label it chose, plain or revision, and the check below needs exactly
    // that one.
    label = TRY(publish_kernel_version_atomically(root, input, true));
  }

  auto after = compute_chromium_kernel_status(root);
  // An unreadable status, an inactive kernel, an unverified signature and a different active label
  // all end in the same error, so Imported is returned only when this very label is active.
  // Activating a folder that was already installed also counts as Imported.
  if (!after || !after->available || !after->activePackageSignatureVerified || after->activeVersion != label)
    return fail("内置 Chromium 内核导入后未通过活动状态复核");
  return BuiltInKernelOutcome::Imported;
}

}  // namespace dovevid::browser_kernel

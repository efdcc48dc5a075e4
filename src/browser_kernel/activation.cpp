/*
 * Proves installed Chromium kernel versions from the bytes on disk and moves the active and pinned
 * manifests between them. A version folder is checked against its own package manifest and then
 * against the publisher policy, and the result is stored as a small record in active.json or
 * pins/<label>.json. A launch goes the other way, from such a record back to the folder it
 * describes. Both ways meet in verify_installed_kernel, which activation and pinning also use to
 * read back what they have just written. The shared state is the set of files under the root, so
 * activation takes a snapshot of the two manifests before it changes them and puts them back on
 * failure.
 */
#include "browser_kernel/activation.hpp"

#include <cerrno>

#include "base/digest.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "browser_kernel/package.hpp"
#include "browser_kernel/store.hpp"
#include "platform/files.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::browser_kernel {
namespace pf = dovevid::platform;

namespace {

bool hex64(std::string_view s) { return is_sha256_hex(s); }
// Letter case is ignored, so "ab12" equals "AB12". Two empty strings also match, which lets a
// kernel without a publisher certificate agree with a record whose certificate field is empty.
bool same_digest(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_iequals(a, b); }

// The digests each schema carries.
bool manifest_fields_fit_schema(const ChromiumKernelManifest& m) {
  // These two digests and both counts are needed under each schema; a count of zero is refused, so
  // a record can't describe an empty tree.
  if (!hex64(m.executableSha256) || !hex64(m.treeSha256) || m.fileCount == 0 || m.totalBytes == 0) return false;
  // The two flags are not opposites: with one or two of the three digests filled in, both are
  // false and no schema accepts the record.
  bool three = hex64(m.archiveSha256) && hex64(m.packageSignatureSha256) && hex64(m.signingPublicKeySpkiSha256);
  bool none = m.archiveSha256.empty() && m.packageSignatureSha256.empty() && m.signingPublicKeySpkiSha256.empty();
  // The certificate and the package signature vary separately. Schema 3 has only the certificate,
  // 5 only the signature digests, 4 needs both, and 6 needs the signature digests but takes the
  // certificate as optional. A schema 5 record that also names a certificate is therefore refused.
  switch (m.schemaVersion) {
    case 2: return m.publisherCertificateSha256.empty() && none;
    case 3: return hex64(m.publisherCertificateSha256) && none;
    case 4: return hex64(m.publisherCertificateSha256) && three;
    case 5: return m.publisherCertificateSha256.empty() && three;
    case 6: return (m.publisherCertificateSha256.empty() || hex64(m.publisherCertificateSha256)) && three;
    default: return false;
  }
}

}  // namespace

// Builds two summaries of the same version, one from the entries in kernel.json and one from the
// folder itself, and accepts the version only when they are equal. The label is checked first
// because it becomes part of a path.
Result<InstalledKernelVersion> verify_installed_kernel_version(const fs::path& versions, std::string_view label,
                                                               HashMode mode) {
  auto version = is_kernel_version_label(label);
  if (!version) return fail("内核版本号无效");
  // The entry is looked at without following links, so a link standing where the version folder
  // should be is refused before anything below it is read.
  auto info = pf::stat_no_follow(versions / std::string(label));
  if (!info) return fail(with_os_error("无法读取已安装内核版本：{}", info.error()));
  if (info->kind != pf::FileKind::Directory || info->is_reparse_point) return fail("已安装内核版本不是可信普通目录");
  auto confined = TRY(confine_kernel_path(versions, label));
  auto bytes = TRY(read_bounded_kernel_file(confined.path / "kernel.json", 4194304, "已安装内核包清单"));
  auto manifest = read_kernel_package_manifest(bytes);
  if (!manifest) return fail("已安装内核包清单不是严格可解析的 JSON");
  TRY(validate_kernel_package_manifest(*manifest));
  // The manifest is compared with the version parsed out of the label, not with the label text,
  // because a revision label holds more than the version number.
  if (manifest->version != *version) return fail("已安装内核目录与清单版本不一致");
  auto expected = TRY(summarize_kernel_package_manifest(*manifest));
  auto actual = TRY(verify_kernel_version_directory(confined.path, mode));
  if (!(expected == actual)) return fail("已安装内核文件树与包清单不一致");
  return InstalledKernelVersion{std::move(*manifest), actual};
}

// Returns the raw bytes instead of the parsed record, so that activation can compare them exactly
// with a new manifest and write the same bytes back.
Result<std::optional<std::string>> read_active_kernel_manifest(const fs::path& path) {
  auto info = pf::stat_no_follow(path);
  if (!info) {
    // Only a missing file counts as "no manifest". Other failures are errors, as activation would
    // otherwise treat an unreadable manifest as a first install.
    if (info.error() == ENOENT) return std::optional<std::string>{};
    return fail(with_os_error("无法读取内核活动清单元数据：{}", info.error()));
  }
  if (info->kind != pf::FileKind::Regular || info->is_reparse_point || info->size == 0 || info->size > 8192)
    return fail("内核活动清单不是大小受限的普通文件");
  // The limit is given again for the read because the file can change after the stat; the test for
  // empty bytes below has the same reason.
  auto read = pf::read_regular_file_bounded(path, 8192);
  if (!read) {
    if (read.error().kind == pf::ReadFailureKind::Io)
      return fail(with_os_error("无法读取内核活动清单：{}", read.error().error_number));
    return fail("内核活动清单不是大小受限的普通文件");
  }
  if (read->bytes.empty()) return fail("内核活动清单不是大小受限的普通文件");
  auto m = read_active_manifest_record(read->bytes, ManifestRecordName::Active);
  if (!m) return fail("内核活动清单不是严格可解析的 JSON");
  if (!is_kernel_version_number(m->version) || !manifest_fields_fit_schema(*m)) return fail("内核活动清单字段无效");
  return std::optional<std::string>(std::move(read->bytes));
}

// All checks on the version and its publisher come before the first write, so a refused version
// leaves both manifests as they were. Past that point a failure goes through the rollback at the
// end.
Status activate_kernel_version(const fs::path& root, std::string_view label) {
  auto policy = TRY(load_publisher_policy(root));
  if (!policy) return fail("尚未配置 Chromium 内核受信来源策略");
  auto dirs = TRY(ensure_kernel_directories(root));
  auto installed = TRY(verify_installed_kernel_version(dirs.versions, label));
  auto signature = TRY(read_installed_package_signature(dirs.versions / std::string(label), label));
  // A self-produced policy requires a package signature. Under other policies it may be absent,
  // but one that is present must still be made with a key the policy accepts.
  if (policy->policy.self_produced() && !signature) return fail("自产 Chromium 内核缺少 ECDSA 包签名来源证明");
  if (signature && !trusts_signing_key(policy->policy, signature->signingPublicKeySpkiSha256))
    return fail("Chromium 内核包签名公钥不在受信策略内");
  std::string certificate =
      TRY(check_publisher_trust(policy->policy, dirs.versions / std::string(label) / std::string(kRootExecutable)));
  const fs::path active = dirs.chromium / "active.json", previous = dirs.chromium / "previous.json";
  // These snapshots serve twice: a0 decides whether anything has changed and what goes into
  // previous.json, and both are needed to undo a failed commit.
  auto a0 = TRY(read_active_kernel_manifest(active));
  auto p0 = TRY(read_active_kernel_manifest(previous));
  auto record = build_kernel_manifest_record(label, installed.summary, certificate, signature);
  auto n = write_active_kernel_manifest(record);
  if (!n) return fail(format_message("无法序列化活动内核清单：{}", n.error()));
  // Activating the same record again writes nothing and keeps previous.json, yet the kernel is
  // still verified, so success means the same as after a real change.
  if (a0 && *a0 == *n) {
    TRY(verify_active_kernel(root, policy->policy));
    return ok();
  }
  // previous.json is written before active.json, so the former manifest is already stored when the
  // active one is replaced.
  auto commit = [&]() -> Status {
    if (!a0) {
      // Without a former active manifest there is nothing to go back to, so a leftover
      // previous.json is removed.
      TRY(remove_kernel_manifest_file(previous));
    } else {
      // previous.json changes only when the label does. Going from A to B stores A; activating B
      // again with a changed record keeps A, where otherwise both files would name B. A former
      // manifest whose label can't be read is stored as well.
      auto former = manifest_version_label(*a0);
      if (!former || *former != label) TRY(storage::write_json_atomically(previous, *a0));
    }
    TRY(storage::write_json_atomically(active, *n));
    // Reads the new manifest back through the check a launch uses; a failure here makes the commit
    // fail and starts the rollback.
    TRY(verify_active_kernel(root, policy->policy));
    return ok();
  };
  auto committed = commit();
  if (committed) return ok();
  // Both restores run before either result is looked at, so a failure on active.json doesn't keep
  // previous.json from being restored. The commit's own error is returned alone if both succeed,
  // else with the outcome of each.
  auto r1 = write_or_remove_kernel_manifest(active, a0);
  auto r2 = write_or_remove_kernel_manifest(previous, p0);
  if (r1 && r2) return committed;
  return fail(format_message("{}；活动清单恢复={}；上一版本清单恢复={}", committed.error(), r1 ? "成功" : r1.error(),
                             r2 ? "成功" : r2.error()));
}

// Yields a label only: neither the version folder nor its digests are checked here, so a caller
// that wants to start the kernel still needs resolve_active_kernel.
Result<std::optional<std::string>> read_active_kernel_version(const fs::path& root) {
  const fs::path path = kernel_folder(root) / "active.json";
  std::error_code ec;
  // When the existence test itself fails, control goes on to the stat, which turns the problem
  // into an error instead of "no active version".
  if (!fs::exists(path, ec) && !ec) return std::optional<std::string>{};
  auto info = pf::stat_no_follow(path);
  if (!info) return fail("读取内核版本失败");
  if (info->kind != pf::FileKind::Regular || info->is_reparse_point || info->size > 65536) return fail("内核版本清单异常");
  auto read = pf::read_regular_file_bounded(path, 65536);
  if (!read) return fail("读取内核清单失败");
  auto doc = parse_json_strict(read->bytes, "内核清单格式无效");
  if (!doc) return fail("内核清单格式无效");
  if (!doc->is_object()) return fail("内核清单缺少格式");
  auto schema = doc->find("schemaVersion");
  // JSON integers may be held as signed or unsigned, so both forms are accepted as long as the
  // value isn't negative; -1, 6.0 and "6" are refused.
  if (schema == doc->end() || !(schema->is_number_unsigned() || (schema->is_number_integer() && schema->get<std::int64_t>() >= 0)))
    return fail("内核清单缺少格式");
  auto version = doc->find("version");
  if (version == doc->end() || !version->is_string()) return fail("内核清单缺少版本");
  auto archive = doc->find("archiveSha256");
  std::string digest = archive != doc->end() && archive->is_string() ? archive->get<std::string>() : "";
  auto label = TRY(kernel_version_directory_name(static_cast<std::uint16_t>(schema->get<std::uint64_t>() & 0xFFFF),
                                                 version->get<std::string>(), digest));
  return std::optional<std::string>(std::move(label));
}

// ---- the kernel a launch starts ----

namespace {

enum class PublisherSource { LoadPolicy, Given };

// Follows a manifest to its version folder and executable, checking each step before using the
// next. The relative path is taken from the kernel folder. A null policy means the one stored
// under the root is loaded; activation and pinning pass the policy they have already checked
// against.
Result<VerifiedKernel> verify_installed_kernel(const fs::path& root, std::string_view relative,
                                               const ChromiumKernelPublisherPolicy* policy, HashMode mode) {
  const fs::path k = kernel_folder(root);
  auto kinfo = pf::stat_no_follow(k);
  if (!kinfo) return fail(with_os_error("无法读取内核目录：{}", kinfo.error()));
  if (kinfo->kind != pf::FileKind::Directory || kinfo->is_reparse_point) return fail("内核目录不是可信普通目录");
  auto minfo = pf::stat_no_follow(k / std::string(relative));
  if (!minfo) return fail(with_os_error("无法读取活动内核清单：{}", minfo.error()));
  if (minfo->kind != pf::FileKind::Regular || minfo->is_reparse_point || minfo->size < 1 || minfo->size > 8192)
    return fail("活动内核清单不是可信普通文件或大小异常");
  auto confined_manifest = TRY(confine_kernel_path(k, relative));
  auto bytes = read_bounded_kernel_file_held(confined_manifest.target(), 8192, "活动内核清单");
  if (!bytes) {
    // Read errors keep their own text while the other failures share one message. The choice is
    // made on the message prefix, so this prefix and the reader's wording must stay in step.
    if (bytes.error().starts_with("无法读取活动内核清单：")) return fail(bytes.error());
    return fail("活动内核清单不是可信普通文件或大小异常");
  }
  auto m = read_active_manifest_record(*bytes, ManifestRecordName::Chromium);
  if (!m) return fail("活动内核清单格式无效：" + m.error());
  // Schema 2 passes manifest_fields_fit_schema and can be read by read_active_kernel_manifest, but
  // it has neither certificate nor signature digests, so it can't be launched and must be
  // activated again.
  if (m->schemaVersion < 3 || m->schemaVersion > 6) return fail("活动内核清单尚未绑定发布者身份，请重新激活该内核版本");
  if (!is_kernel_version_number(m->version)) return fail("活动内核版本号无效");
  if (!manifest_fields_fit_schema(*m)) return fail("活动内核 SHA-256 无效");
  // The folder name is computed from the record's schema, version and archive digest, so the
  // manifest can't point to a path of its own choosing.
  std::string d = TRY(kernel_version_directory_name(m->schemaVersion, m->version, m->archiveSha256));
  const fs::path v = k / "versions" / d;
  auto vinfo = pf::stat_no_follow(v);
  if (!vinfo) return fail(with_os_error("无法读取活动内核版本目录：{}", vinfo.error()));
  if (vinfo->kind != pf::FileKind::Directory || vinfo->is_reparse_point) return fail("活动内核版本目录不是可信普通目录");
  auto confined_version = TRY(confine_kernel_path(k, "versions/" + d));
  auto einfo = pf::stat_no_follow(v / std::string(kRootExecutable));
  if (!einfo) return fail(with_os_error("无法读取活动内核可执行文件：{}", einfo.error()));
  // The upper limit of 536870912 bytes is 512 MiB.
  if (einfo->kind != pf::FileKind::Regular || einfo->is_reparse_point || einfo->size < 1 || einfo->size > 536870912ull)
    return fail("活动内核可执行文件不是可信普通文件或大小异常");
  auto confined_executable = TRY(confine_kernel_path(v, kRootExecutable));
  auto tree = TRY(verify_kernel_version_directory(confined_version.path, mode));
  if (!same_digest(tree.executableSha256, m->executableSha256)) return fail("活动内核可执行文件 SHA-256 不匹配");
  if (!same_digest(tree.treeSha256, m->treeSha256)) return fail("活动内核文件树 SHA-256 不匹配");
  if (tree.fileCount != m->fileCount || tree.totalBytes != m->totalBytes) return fail("活动内核文件树计数或总字节数不匹配");
  // Schema 3 has no signature digests to compare, so the provenance check starts at 4.
  if (m->schemaVersion >= 4)
    TRY(verify_active_kernel_provenance(root, d, m->archiveSha256, m->packageSignatureSha256,
                                        m->signingPublicKeySpkiSha256));
  std::string certificate;
  if (policy) {
    certificate = TRY(check_publisher_trust(*policy, confined_executable.path));
  } else {
    certificate = TRY(check_active_kernel_publisher(root, confined_executable.path));
  }
  // The certificate found now must be the one recorded at activation, so a kernel the policy
  // accepts under a different certificate still fails here.
  if (!same_digest(certificate, m->publisherCertificateSha256)) return fail("活动内核发布者证书身份与活动清单不一致");
  return VerifiedKernel{confined_executable.path, m->version};
}

}  // namespace

Result<std::string> check_active_kernel_publisher(const fs::path& root, const fs::path& executable) {
  auto policy = TRY(load_publisher_policy(root));
  if (!policy) return fail("尚未配置 Chromium 内核受信来源策略");
  return check_publisher_trust(policy->policy, executable);
}

// Only a missing active.json is reported as "not installed"; other stat errors fall through and
// come back as a failed verification. It passes ReuseVerified, whereas verify_active_kernel
// defaults to Full.
Result<VerifiedKernel> resolve_active_kernel(const fs::path& root) {
  auto info = pf::stat_no_follow(kernel_folder(root) / "active.json");
  if (!info && info.error() == ENOENT) return fail("Dovevid Chromium 内核尚未安装");
  auto verified = verify_installed_kernel(root, "active.json", nullptr, HashMode::ReuseVerified);
  if (!verified) return fail("Dovevid Chromium 内核校验失败：" + verified.error());
  return verified;
}

Result<VerifiedKernel> verify_active_kernel(const fs::path& root, const ChromiumKernelPublisherPolicy& policy,
                                            HashMode mode) {
  return verify_installed_kernel(root, "active.json", &policy, mode);
}

Result<VerifiedKernel> verify_pinned_kernel_manifest(const fs::path& root, std::string_view relative,
                                                     const ChromiumKernelPublisherPolicy& policy, HashMode mode) {
  return verify_installed_kernel(root, relative, &policy, mode);
}

// ---- pins ----

namespace {

// Repeats the checks of activation for one label, but writes only that label's pin and leaves
// active.json and previous.json alone.
Result<VerifiedKernelExecutable> pin_with(const fs::path& root, std::string_view label, HashMode mode) {
  if (!is_kernel_version_label(label)) return fail("环境固定的内核版本无效");
  const fs::path k = kernel_folder(root);
  const fs::path v = k / "versions" / std::string(label);
  std::error_code ec;
  // Tested before the policy and the manifest, so a version that isn't installed gives the hint to
  // download it and not a lower-level read error.
  if (!fs::is_directory(v, ec)) return fail(format_message("该环境需要内核 {}，请先到更新中心下载对应版本", label));
  auto policy = TRY(load_publisher_policy(root));
  if (!policy) return fail("内核安全策略不可用");
  auto installed = TRY(verify_installed_kernel_version(k / "versions", label, mode));
  auto provenance = TRY(read_installed_package_signature(v, label));
  if (!provenance && policy->policy.self_produced()) return fail("固定内核缺少包签名来源证明");
  if (provenance && !trusts_signing_key(policy->policy, provenance->signingPublicKeySpkiSha256))
    return fail("固定内核签名密钥不受信任");
  std::string certificate = TRY(check_publisher_trust(policy->policy, v / std::string(kRootExecutable)));
  auto record = build_kernel_manifest_record(label, installed.summary, certificate, provenance);
  std::string name = TRY(kernel_version_directory_name(record.schemaVersion, record.version, record.archiveSha256));
  // Reading a pin back finds the folder from the record, not from the pin's file name. If the
  // derived name differed from the label, the pin would lead to another folder, so it is refused
  // before being written.
  if (name != label) return fail("固定内核修订与安装内容不一致");
  if (!pf::create_directories_private(k / "pins")) return fail("创建内核固定清单目录失败");
  // Creating the folder succeeds or fails on its own terms; this separate check covers a pins
  // entry that was already there.
  TRY(ensure_plain_directory(k / "pins", "内核固定清单目录"));
  auto bytes = encode_kernel_pin_manifest(record);
  if (!bytes) return fail("编码内核固定清单失败");
  const std::string relative = "pins/" + std::string(label) + ".json";
  TRY(storage::write_json_atomically(k / relative, *bytes));
  return verify_pinned_kernel_manifest(root, relative, policy->policy, mode);
}

}  // namespace

Result<VerifiedKernelExecutable> pin_profile_kernel_version(const fs::path& root, std::string_view label) {
  return pin_with(root, label, HashMode::ReuseVerified);
}

PublisherPolicySummary summarize_publisher_policy(const std::optional<LoadedPublisherPolicy>& loaded,
                                                  PublisherPolicySummary without) {
  if (!loaded) return without;
  // Empty policy fields are reported as absent values, not as empty strings.
  auto opt = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
  const auto& p = loaded->policy;
  // The digest is taken over the policy bytes as loaded, not over a new serialisation. A schema 1
  // policy is reported with revision 0.
  return PublisherPolicySummary{sha256_upper_hex(loaded->bytes), p.schemaVersion == 1 ? 0 : p.revision,
                                opt(p.publisherCertificateSha256), opt(p.nextPublisherCertificateSha256),
                                opt(p.signingPublicKeySpkiSha256), opt(p.nextSigningPublicKeySpkiSha256)};
}

}  // namespace dovevid::browser_kernel

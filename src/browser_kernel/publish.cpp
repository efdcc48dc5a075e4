/*
 * Imports a kernel archive into the versions folder in stages, so that a version appears there
 * under its final name only after its contents have been checked. The request, archive digest,
 * detached signature, publisher policy and manifest are checked in turn, then the files are
 * unpacked into a private staging folder. After that the archive and signature document are read
 * again, the staging folder is renamed into place, and the version is activated or pinned. A
 * failure while unpacking or after the rename removes the folder concerned and reports any
 * clean-up error with the original one.
 */
#include "browser_kernel/publish.hpp"

#include <zip.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "browser_kernel/activation.hpp"
#include "browser_kernel/policy.hpp"
#include "browser_kernel/store.hpp"
#include "browser_kernel/tree.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"
#include "storage/atomic_json.hpp"

namespace dovevid::browser_kernel {
namespace pf = dovevid::platform;

namespace {

// When set, runs after unpacking and before the archive and signature document are read again, so
// a test can change files in between.
std::atomic<PublishHook> g_hook{nullptr};

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Malformed UTF-8 also counts as a match, so the caller rejects it along with control characters.
// Both ranges are inclusive: U+001F and U+009F match, U+0020 and U+00A0 do not.
bool has_c0_c1(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = decode_utf8(text, pos);
    if (!cp) return true;
    if (*cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) return true;
  }
  return false;
}

// Hex letter case is ignored, so the lower-case digest computed while unpacking matches an
// upper-case one in the manifest.
bool same_digest(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_iequals(a, b); }

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t sep = path.find('/', start);
    parts.emplace_back(path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
    if (sep == std::string_view::npos) return parts;
    start = sep + 1;
  }
}

// Opens (creating where missing) the folders `parts` below the held staging folder; every step is relative to
// the folder opened before it and never follows a link.
Result<pf::UniqueFd> open_folders(int staging_fd, const std::vector<std::string>& parts, std::size_t count,
                                  std::string_view create_message) {
  // Opening "." yields a separate descriptor, so the caller keeps its own and a count of 0 returns
  // the staging folder itself.
  auto current = pf::open_directory_at(staging_fd, ".");
  if (!current) return fail(with_os_error(create_message, current.error()));
  for (std::size_t i = 0; i < count; ++i) {
    // An existing name is accepted because an earlier entry may have created the folder; the open
    // and stat below decide whether it really is one.
    if (auto made = pf::make_directory_at(current->get(), parts[i]); !made && made.error() != EEXIST)
      return fail(with_os_error(create_message, made.error()));
    auto next = pf::open_directory_at(current->get(), parts[i]);
    if (!next) {
      if (next.error() == ELOOP || next.error() == ENOTDIR) return fail("内核暂存父目录包含重解析点");
      return fail(with_os_error("无法读取内核暂存父目录：{}", next.error()));
    }
    auto info = pf::stat_fd(next->get());
    if (!info) return fail(with_os_error("无法读取内核暂存父目录：{}", info.error()));
    if (info->kind != pf::FileKind::Directory || info->is_reparse_point) return fail("内核暂存父目录包含重解析点");
    current = std::move(next);
  }
  return std::move(*current);
}

}  // namespace

void set_publish_hook_for_tests(PublishHook hook) { g_hook = hook; }

Result<fs::path> check_kernel_archive_request(const ChromiumKernelImportInput& input) {
  std::string path = trim_unicode_whitespace(input.archivePath);
  std::string digest = trim_unicode_whitespace(input.expectedArchiveSha256);
  // The length limit counts bytes, not characters: a slash followed by 341 three-byte characters
  // is exactly 1024 and passes.
  if (path.empty() || path.size() > 1024 || has_c0_c1(path) || !is_sha256_hex(digest))
    return fail("内核包路径或预期 ZIP SHA-256 无效");
  fs::path p(path);
  if (path.front() != '/' || ascii_lower(p.extension().string()) != ".zip") return fail("内核包必须是绝对路径的 ZIP 文件");
  // The path is examined as given, before it is made canonical, so a final component that is
  // itself a link is refused.
  auto info = pf::stat_no_follow(p);
  if (!info) return fail(with_os_error("无法读取内核 ZIP 元数据：{}", info.error()));
  if (info->kind != pf::FileKind::Regular || info->is_reparse_point || info->size == 0 || info->size > 2147483648ull)
    return fail("内核 ZIP 必须是大小受限的普通文件");
  auto canonical = pf::final_path(p);
  if (!canonical) return fail(with_os_error("无法规范化内核 ZIP：{}", canonical.error()));
  return *canonical;
}

// Stops at the first failure and leaves whatever was already written in staging; the caller
// removes it.
Status unzip_kernel_package_to_staging(const fs::path& archive, const fs::path& staging,
                                       const KernelPackageManifest& manifest,
                                       const VerifiedKernelPackageSignature& signature) {
  auto fd = pf::open_read_no_follow(archive);
  if (!fd) return fail(with_os_error("无法打开内核 ZIP：{}", fd.error()));
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(zip_fdopen(fd->get(), ZIP_RDONLY, &error));
  if (!zip) return fail("内核包不是有效 ZIP");
  // Once the open has succeeded libzip owns the descriptor, so it is given up here to prevent a
  // second close. On the failure path above it is still closed by fd.
  fd->release();
  std::unordered_map<std::string, const KernelPackageFile*> index;
  // The index points into manifest.files, so the manifest must stay unchanged while entries are
  // being unpacked.
  for (const auto& f : manifest.files) index[f.path] = &f;
  auto staging_fd = pf::open_directory_no_follow(staging);
  if (!staging_fd) return fail(with_os_error("无法规范化内核暂存目录：{}", staging_fd.error()));
  std::vector<char> buffer(1024 * 1024, '\0');
  zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    // The raw flag returns the stored bytes without libzip's character set conversion, so the
    // UTF-8 check judges the name the archive really contains.
    const char* raw_name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw_name) return fail("无法解压内核 ZIP 项");
    std::string raw(raw_name);
    if (!is_valid_utf8(raw)) return fail("内核 ZIP 路径必须是 UTF-8");
    std::string path = TRY(validate_kernel_package_path(raw));
    // The archive's own manifest is skipped because kernel.json is written from the parsed
    // manifest after the loop.
    if (path == "kernel.json") continue;
    auto parts = split_path(path);
    // A trailing slash marks a folder entry. It is created even if no file lies in it, and is not
    // looked up in the manifest.
    if (raw.back() == '/') {
      TRY(open_folders(staging_fd->get(), parts, parts.size(), "无法创建内核暂存子目录：{}"));
      continue;
    }
    auto listed = index.find(path);
    if (listed == index.end()) return fail("内核 ZIP 文件未在清单中声明");
    if (parts.empty()) return fail("内核暂存文件缺少父目录");
    // All parts but the last are folders: for "a/b/c.dat" this opens a, then b, and c.dat is
    // created relative to b's descriptor.
    auto parent = TRY(open_folders(staging_fd->get(), parts, parts.size() - 1, "无法创建内核暂存父目录：{}"));
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(zip.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
    // Archives made on Unix keep the file mode in the upper 16 bits of the attributes, where 0100
    // is the owner's execute bit. A stored 0755 therefore becomes 0700 and 0644 becomes 0600. The
    // root executable gets 0700 whatever the archive says.
    bool executable = path == kRootExecutable || (opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0100) != 0);
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0));
    if (!entry) return fail("无法解压内核 ZIP 项");
    auto out = pf::create_file_at(parent.get(), parts.back(), executable ? 0700 : 0600);
    if (!out) return fail(with_os_error("无法创建内核暂存文件：{}", out.error()));
    Sha256 hash;
    std::uint64_t total = 0;
    for (;;) {
      zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
      if (n < 0) return fail("无法读取内核 ZIP 文件内容");
      if (n == 0) break;
      std::uint64_t chunk = static_cast<std::uint64_t>(n);
      if (total > UINT64_MAX - chunk) return fail("内核 ZIP 文件解压字节数溢出");
      total += chunk;
      // Checked before the chunk is written, so an entry cannot put more than its declared size on
      // disk: with 10 bytes declared, a first chunk of 11 fails with nothing written.
      if (total > listed->second->bytes) return fail("内核 ZIP 文件解压体积超过清单声明");
      std::string_view data(buffer.data(), static_cast<std::size_t>(n));
      hash.update(data);
      if (auto w = pf::write_all(out->get(), data); !w) return fail(with_os_error("无法写入内核暂存文件：{}", w.error()));
    }
    if (auto s = pf::sync_fd(out->get()); !s) return fail(with_os_error("无法同步内核暂存文件：{}", s.error()));
    auto digest = hash.finish();
    // An entry shorter than declared passes the limit in the loop and is caught here.
    if (total != listed->second->bytes || !same_digest(hex_lower(digest), listed->second->sha256))
      return fail("内核 ZIP 文件大小或 SHA-256 与清单不一致");
  }
  auto pretty = write_kernel_package_manifest(manifest);
  if (!pretty) return fail(format_message("无法序列化内核包清单：{}", pretty.error()));
  TRY(storage::write_json_atomically(staging / "kernel.json", *pretty));
  auto expected = TRY(summarize_kernel_package_manifest(manifest));
  auto actual = TRY(verify_kernel_version_directory(staging, HashMode::Full));
  // The loop sees only entries the archive contains, so a listed file that is absent from it goes
  // unnoticed there; this step looks at the tree as a whole.
  if (!(expected == actual)) return fail("解压后的内核文件树未通过完整性复核");
  TRY(storage::write_json_atomically(staging / "package-signature.json", signature.document));
  // Read back with the same reader that a later import uses to recognise an installed package.
  auto stored = TRY(read_installed_package_signature(staging, manifest.version));
  if (!stored) return fail("内核包来源证明持久化后缺失");
  if (stored->packageSignatureSha256 != signature.packageSignatureSha256) return fail("内核包来源证明持久化后复核不一致");
  return ok();
}

// Returns the folder name under versions, which differs from the manifest version when another
// build already holds the plain name.
Result<std::string> publish_kernel_version_atomically(const fs::path& root, const ChromiumKernelImportInput& input,
                                                      bool activate) {
  fs::path archive = TRY(check_kernel_archive_request(input));
  std::string digest = TRY(sha256_file_hex(archive));
  if (!same_digest(digest, trim_unicode_whitespace(input.expectedArchiveSha256)))
    return fail("内核 ZIP SHA-256 与预期值不一致");
  auto detached = TRY(load_detached_kernel_package_signature(
      {input.signaturePath, input.expectedSignatureSha256, input.expectedSigningPublicKeySpkiSha256,
       input.expectedPackageVersion},
      archive, digest));
  auto policy = TRY(load_publisher_policy(root));
  if (!policy) return fail("导入 Chromium 内核前必须先配置受信发布者证书与包签名公钥");
  if (policy->policy.schemaVersion != 4) return fail("现有 Chromium 内核发布者策略尚未配置包签名公钥，请先升级策略");
  // The signing key has to be trusted before the manifest inside the archive is read and acted on.
  if (!trusts_signing_key(policy->policy, detached.signature.signingPublicKeySpkiSha256))
    return fail("内核包签名公钥不在受信策略内");
  auto manifest = TRY(read_kernel_zip_manifest(archive));
  if (manifest.version != trim_unicode_whitespace(input.expectedPackageVersion))
    return fail("内核 ZIP 清单版本与独立固定版本或签名版本不一致");
  auto summary = TRY(summarize_kernel_package_manifest(manifest));
  auto dirs = TRY(ensure_kernel_directories(root));
  // The manifest's unpacked total serves as the space needed because unpacking refuses a file that
  // grows past its declared size.
  TRY(storage::ensure_free_disk_space(dirs.chromium, summary.totalBytes));

  std::string label = manifest.version;
  const fs::path plain = dirs.versions / manifest.version;
  // The plain version name is used while it is free. If a real folder holds it, an equal archive
  // digest means the package is already installed; a different digest, or no stored signature,
  // leads to a second name built from the new digest. A file or link there stops the import.
  if (auto info = pf::stat_no_follow(plain); !info) {
    if (info.error() != ENOENT) return fail("无法确认已有内核目录");
  } else if (info->kind == pf::FileKind::Directory && !info->is_reparse_point) {
    auto existing = TRY(read_installed_package_signature(plain, manifest.version));
    if (existing && same_digest(existing->archiveSha256, detached.signature.archiveSha256))
      return fail("相同 Chromium 内核版本已安装");
    label = TRY(kernel_version_directory_name(6, manifest.version, detached.signature.archiveSha256));
  } else {
    return fail("已有内核目录不可信");
  }
  // For a name built from the digest, this finds an earlier import of the same archive.
  if (auto info = pf::stat_no_follow(dirs.versions / label); info) {
    return fail("相同 Chromium 内核版本已安装");
  } else if (info.error() != ENOENT) {
    return fail(with_os_error("无法读取目标内核版本目录：{}", info.error()));
  }
  // A versions folder past the status report's scan limit would make every later status fail.
  {
    auto versions_fd = pf::open_directory_no_follow(dirs.versions);
    if (!versions_fd) return fail(with_os_error("无法读取目标内核版本目录：{}", versions_fd.error()));
    auto names = pf::list_directory_fd(versions_fd->get());
    if (!names) return fail(with_os_error("无法读取目标内核版本目录：{}", names.error()));
    // The new folder must still fit, so 127 existing entries pass and 128 do not.
    if (names->size() >= 128) return fail("Chromium 内核版本目录项数量超限，已停止扫描");
  }
  const std::string staging_name = ".staging-" + new_uuid_v4();
  const fs::path staging = dirs.chromium / staging_name;
  auto chromium_fd = pf::open_directory_no_follow(dirs.chromium);
  if (!chromium_fd) return fail(with_os_error("无法创建内核暂存目录：{}", chromium_fd.error()));
  if (auto made = pf::make_directory_at(chromium_fd->get(), staging_name); !made)
    return fail(with_os_error("无法创建内核暂存目录：{}", made.error()));

  // The lambda confines early returns from TRY to this step, so every failure in it reaches the
  // single clean-up below.
  auto extracted = [&]() -> Status {
    TRY(unzip_kernel_package_to_staging(archive, staging, manifest, detached.signature));
    if (auto hook = g_hook.load()) hook(staging);
    // Unpacking opened the archive again by path, after its digest was taken. Hashing it once
    // more, and comparing the signature document byte for byte, discards the staging folder if
    // either file no longer matches what was verified.
    std::string again = TRY(sha256_file_hex(archive));
    std::string document = TRY(read_bounded_kernel_file(detached.path, 16384, "内核包签名文档"));
    if (!same_digest(again, detached.signature.archiveSha256) ||
        sha256_upper_hex(document) != detached.signature.packageSignatureSha256 ||
        document != detached.signature.document)
      return fail("内核 ZIP 或签名文档在导入事务期间发生变化");
    return ok();
  }();
  if (!extracted) {
    auto removed = remove_kernel_directory_confined(staging, dirs.chromium, ".staging-");
    return fail(join_cleanup_error(removed, extracted.error()));
  }
  auto versions_fd = pf::open_directory_no_follow(dirs.versions);
  if (!versions_fd) return fail(with_os_error("无法原子发布 Chromium 内核版本：{}", versions_fd.error()));
  // The rename refuses an existing target, so a folder that appeared under this name since the
  // check above is not overwritten.
  if (auto moved = pf::rename_at_no_replace(chromium_fd->get(), staging_name, versions_fd->get(), label); !moved)
    return fail(with_os_error("无法原子发布 Chromium 内核版本：{}", moved.error()));
  (void)pf::sync_directory(dirs.versions);
  Status after = activate ? activate_kernel_version(root, label)
                          : [&]() -> Status {
                              TRY(pin_profile_kernel_version(root, label));
                              return ok();
                            }();
  // The version already has its final name by now, so the rollback removes it from versions and
  // passes no staging prefix.
  if (!after) {
    auto removed = remove_kernel_directory_confined(dirs.versions / label, dirs.versions, std::nullopt);
    return fail(join_cleanup_error(removed, after.error()));
  }
  return label;
}

}  // namespace dovevid::browser_kernel

/*
 * Produces a kernel.zip whose size and SHA-256 match the signed release, trying the cheapest
 * source first: the package already in the folder, then the copy shipped with the program, then
 * the server. Server data is collected in kernel.zip.part, which survives interruptions so that a
 * later call can resume from its length. Data gets the final name only after its digest matches,
 * by a rename that never replaces a file. Content that fails verification under either name is
 * moved aside, not deleted, and the call then fails so that the user can start again.
 */
#include "cloud_update/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "browser_kernel/bootstrap.hpp"
#include "cloud_update/artifacts.hpp"
#include "cloud_update/http_get.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"
#include "storage/plain_directory.hpp"

namespace dovevid::cloud_update {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

namespace {

// Hexadecimal digests mean the same in either letter case, so "AB" equals "ab" here.
bool same_digest(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

void progress(command::AppContext& app, std::uint64_t bytes, std::uint64_t total) {
  try {
    app.emit(kUpdateProgressEvent, Json{{"kind", "kernel"}, {"bytes", bytes}, {"total", total}});
  } catch (...) {
    // A page that cannot be told loses only the progress display.
  }
}

// Moves `name` aside as kernel.zip.invalid-<uuid>, never over anything.
bool quarantine(const fs::path& folder, const std::string& name) {
  // The fresh UUID keeps earlier quarantined files apart, so repeated failures each leave their
  // own copy.
  return pf::rename_no_replace(folder / name, folder / ("kernel.zip.invalid-" + new_uuid_v4())).has_value();
}

// Any failure other than "not found" counts as existing, so an entry that cannot be examined
// blocks the copy instead of being taken for a free name.
bool exists_no_follow(const fs::path& path) {
  auto info = pf::stat_no_follow(path);
  return info || info.error() != ENOENT;
}

// NotUsable lets the caller go on to the server, whereas an error from the copy ends the whole
// download.
enum class BuiltIn { Used, NotUsable };

// The built-in package, hashed while it is copied to a pending file; it becomes kernel.zip only with exactly
// the signed bytes.
Result<BuiltIn> copy_built_in(command::AppContext& app, const ReleaseManifest& release, const fs::path& folder,
                              const DownloadOptions& options) {
  fs::path resources;
  if (options.resources) {
    resources = *options.resources;
  } else {
    auto found = browser_kernel::application_resource_folder();
    if (!found) return fail("无法定位内置内核资源");
    resources = *found;
  }
  const fs::path source = resources / std::string(browser_kernel::kBootstrapFolderName) / "kernel.zip";
  auto info = pf::stat_no_follow(source);
  if (!info) {
    if (info.error() == ENOENT) return BuiltIn::NotUsable;
    return fail("读取内置内核失败");
  }
  // Comparing the size first rejects a package of another release without reading it.
  if (info->kind != pf::FileKind::Regular || info->is_reparse_point || info->size != release.bytes) return BuiltIn::NotUsable;
  if (exists_no_follow(folder / "kernel.zip")) return fail("内核缓存已变化，请重新检查");
  auto from = pf::open_read_no_follow(source);
  if (!from) return fail("读取内置内核失败");
  auto folder_fd = pf::open_directory_no_follow(folder);
  if (!folder_fd) return fail("创建内核校验暂存失败");
  const std::string pending = "bundled-kernel-" + new_uuid_v4() + ".pending";
  auto to = pf::create_file_at(folder_fd->get(), pending, 0600);
  if (!to) return fail("创建内核校验暂存失败");
  auto outcome = [&]() -> Result<BuiltIn> {
    Sha256 hasher;
    std::string buffer(65536, '\0');
    std::uint64_t total = 0;
    for (;;) {
      auto n = pf::read_some(from->get(), buffer.data(), buffer.size());
      if (!n) return fail("读取内置内核失败");
      if (*n == 0) break;
      // Unsigned addition wraps around, so a sum smaller than the old total means overflow.
      if (total + *n < total) return fail("内置内核体积无效");
      total += *n;
      // The size was right at the earlier check, but the file may have grown since; stopping here
      // keeps the copy within the signed size.
      if (total > release.bytes) return BuiltIn::NotUsable;
      hasher.update(std::string_view(buffer.data(), *n));
      if (!pf::write_all(to->get(), std::string_view(buffer.data(), *n))) return fail("暂存内置内核失败");
    }
    // Flushed before the rename, so the name kernel.zip is not given to data that is still
    // unsaved.
    if (!pf::sync_fd(to->get())) return fail("保存内置内核失败");
    if (total != release.bytes || !same_digest(hex_lower(hasher.finish()), release.sha256)) return BuiltIn::NotUsable;
    to->close();
    // Asked again because the copy takes time and another process may have placed a package
    // meanwhile. The rename below also refuses to replace one that appears after this check.
    if (exists_no_follow(folder / "kernel.zip")) return fail("内核缓存已变化，请重新检查");
    if (!pf::rename_at_no_replace(folder_fd->get(), pending, folder_fd->get(), "kernel.zip"))
      return fail("完成内置内核校验失败");
    return BuiltIn::Used;
  }();
  // The pending file is removed after any outcome but Used; after Used that name no longer exists,
  // as the file has become kernel.zip.
  if (!outcome || *outcome != BuiltIn::Used) (void)pf::unlink_at(folder_fd->get(), pending, false);
  if (outcome && *outcome == BuiltIn::Used) progress(app, release.bytes, release.bytes);
  return outcome;
}

// A complete part file becomes kernel.zip only with the signed digest; otherwise it is moved aside.
Result<fs::path> finish_part(const ReleaseManifest& release, const fs::path& folder) {
  // The digest is taken from the whole file on disk, so bytes kept from earlier runs are verified
  // together with the new ones.
  std::string digest = TRY(sha256_artifact_hex(folder / "kernel.zip.part"));
  if (same_digest(digest, release.sha256)) {
    if (!pf::rename_no_replace(folder / "kernel.zip.part", folder / "kernel.zip")) return fail("完成内核下载失败");
    return folder / "kernel.zip";
  }
  return fail(std::string(quarantine(folder, "kernel.zip.part")
                              ? "内核完整性检查失败，异常分片已隔离保留；请再次点击下载，现有内核未修改"
                              : "内核完整性检查失败，隔离失败，未安装"));
}

// For a finished transfer of the wrong length, where computing a digest would be pointless. It
// returns an error in either case; only the message tells whether the move worked.
Result<fs::path> quarantine_part(const fs::path& folder) {
  return fail(std::string(quarantine(folder, "kernel.zip.part")
                              ? "内核完整性检查失败，异常分片已隔离保留；请再次点击下载，现有内核未修改"
                              : "内核完整性检查失败，隔离失败，未安装"));
}

}  // namespace

Result<fs::path> download_official_kernel_zip(command::AppContext& app, const ReleaseManifest& release,
                                             const std::string& url, const fs::path& folder,
                                             const DownloadOptions& options) {
  if (!pf::create_directories_private(folder)) return fail("创建下载目录失败");
  TRY(storage::ensure_plain_directory(folder, "官方内核下载目录"));
  const fs::path zip = folder / "kernel.zip";
  const fs::path part = folder / "kernel.zip.part";

  // A. The package already in the folder.
  std::error_code ec;
  if (fs::exists(zip, ec)) {
    auto info = pf::stat_no_follow(zip);
    if (!info) return fail("读取内核缓存失败");
    if (info->kind == pf::FileKind::Directory || info->is_reparse_point) return fail("内核下载缓存不是普通文件");
    if (info->size == release.bytes) {
      std::string digest = TRY(sha256_artifact_hex(zip));
      if (same_digest(digest, release.sha256)) return zip;
    }
    // Fails even when the move succeeds: the folder is then clear, and the next request starts
    // with the other sources.
    return fail(std::string(quarantine(folder, "kernel.zip") ? "已有内核缓存未通过校验，已隔离保留；请再次点击下载"
                                                              : "已有内核缓存异常，隔离失败，未安装"));
  }

  // B. The copy built into the program.
  if (TRY(copy_built_in(app, release, folder, options)) == BuiltIn::Used) return zip;

  // C. The update server, resuming from the part file.
  std::uint64_t offset = 0;
  if (fs::exists(part, ec)) {
    auto info = pf::stat_no_follow(part);
    if (!info) return fail("读取下载分片失败");
    // A part longer than the release cannot be a prefix of it. It is left in place, and the update
    // stops.
    if (info->kind == pf::FileKind::Directory || info->is_reparse_point || info->size > release.bytes)
      return fail("下载分片异常，已保留并停止更新");
    offset = info->size;
  }
  // The previous run may have received everything and stopped before the rename; then no request
  // is needed, only the digest check.
  if (offset == release.bytes) return finish_part(release, folder);

  // These three are shared with the callbacks below: the head callback opens the file and may
  // reset the count, the piece callback advances it, and either leaves its reason in failure for
  // the switch.
  pf::UniqueFd out;
  std::string failure;
  std::uint64_t written = offset;
  HttpGetRequest request;
  request.url = url;
  if (offset > 0) request.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
  request.connect_timeout = std::chrono::seconds(10);
  request.stall_limit = options.stall_limit;
  request.accept_head = [&](const HttpHead& head) {
    bool append = false;
    // A partial answer is acceptable only if a range was requested; with offset 0, status 206
    // falls through to the refusal below.
    if (head.status == 206 && offset > 0) {
      auto it = head.headers.find("content-range");
      std::string range = it == head.headers.end() ? std::string() : it->second;
      for (char c : range)
        if (c < ' ' || c > '~') range.clear();
      // The range must run from our offset to the last byte of the signed size. With 1000 bytes
      // held of 5000, only "bytes 1000-4999/5000" passes; anything else could join pieces of
      // different files.
      if (range != "bytes " + std::to_string(offset) + "-" + std::to_string(release.bytes - 1) + "/" +
                       std::to_string(release.bytes)) {
        failure = "内核续传范围与签名清单不一致";
        return false;
      }
      append = true;
    } else if (head.status == 200) {
      // A 200 answer carries the file from its first byte, even if a range was requested. The
      // count restarts at zero and the open below truncates the old part, since appending would
      // duplicate its start.
      written = 0;
    } else {
      failure = "服务器暂不能提供内核下载";
      return false;
    }
    // O_NOFOLLOW makes the open fail on a link, so the download is never written to a file
    // elsewhere.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd = ::open(part.c_str(), flags, 0600);
    if (fd < 0) {
      failure = "写入下载分片失败";
      return false;
    }
    out = pf::UniqueFd(fd);
    struct stat st {};
    // Checks the opened descriptor, not the path, so the answer concerns the very file that will
    // be written.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      failure = "写入下载分片失败";
      return false;
    }
    return true;
  };
  request.piece = [&](std::string_view piece) {
    if (written + piece.size() < written) {
      failure = "下载体积溢出";
      return false;
    }
    // Tested before the write, so a server that sends too much cannot push the part past the
    // signed size; pieces already written stay.
    if (written + piece.size() > release.bytes) {
      failure = "下载超过签名声明体积，已拒绝安装";
      return false;
    }
    if (!pf::write_all(out.get(), piece)) {
      failure = "写入内核分片失败";
      return false;
    }
    written += piece.size();
    progress(app, written, release.bytes);
    return true;
  };
  auto answer = http_get(request);
  switch (answer.outcome) {
    case HttpOutcome::SetupFailed: return fail("初始化下载失败");
    // The part file is opened only once a response head is accepted, so without an answer the
    // earlier bytes are untouched.
    case HttpOutcome::NoAnswer: return fail("内核下载失败，已保留分片，可稍后续传");
    case HttpOutcome::HeadRefused:
    case HttpOutcome::PieceRefused: return fail(failure);
    case HttpOutcome::ReadFailed: return fail("内核传输中断，已保留进度，可重试续传");
    case HttpOutcome::Complete: break;
  }
  if (!out) {
    // An empty answer body: the head was judged, the file opened (or truncated) there.
    return fail("内核传输中断，已保留进度，可重试续传");
  }
  // The bytes are flushed and the descriptor closed before the file is read again for its digest
  // and renamed.
  if (!pf::sync_fd(out.get())) return fail("保存内核分片失败");
  out.close();
  // Too many bytes were refused while receiving, so a difference here means the transfer ended
  // normally but short of the signed size.
  if (written != release.bytes) return quarantine_part(folder);
  return finish_part(release, folder);
}

}  // namespace dovevid::cloud_update

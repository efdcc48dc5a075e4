/*
 * Copies a Chromium profile's data folder and only then records a different kernel version for
 * that profile. One call takes exclusive maintenance, checks the profile and both versions, pins
 * the target, lists the data folder's files with their sizes, checks free space, copies the listed
 * files, writes a receipt and saves the profile store last. A failure before that save therefore
 * leaves the stored profile as it was, while a pin or a partly filled backup folder already made
 * stays in place. Scanning and copying go down from an open folder descriptor one path part at a
 * time.
 */
#include "cloud_update/kernel_change.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>

#include "audit/audit_log.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "browser_kernel/activation.hpp"
#include "browser_kernel/store.hpp"
#include "cloud_account/account_workspace.hpp"
#include "cloud_update/artifacts.hpp"
#include "platform/held_files.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "storage/atomic_json.hpp"
#include "storage/data_root.hpp"
#include "storage/plain_directory.hpp"

namespace dovevid::cloud_update {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

namespace {

// Also the answer for a data folder that is itself a reparse point and for another mount inside
// it.
constexpr std::string_view kLinkRefusal = "环境含链接，已停止自动内核升级，请先通过导出中心备份";
// Also the answer when the data path is something other than a folder.
constexpr std::string_view kSpecialFileRefusal = "环境含特殊文件，已停止自动内核升级，请先通过导出中心备份";
// Covers both limits, so too many files give this text even when their bytes are few.
constexpr std::string_view kRangeRefusal = "环境超过 1 GiB 自动备份范围，请先通过导出中心备份";

// Chromium's own links at the top of its data folder (they name its running instance); no browser runs during
// a change, so they lead nowhere that belongs to the profile.
bool is_chromium_singleton_link(std::string_view relative) {
  return relative == "SingletonLock" || relative == "SingletonSocket" || relative == "SingletonCookie";
}

// Depth first, with `prefix` empty only at the top. `files` and `total` run through the whole
// recursion, so the limits apply to the tree and not to each folder; after a refusal they hold
// what was listed so far.
Status scan_folder(int folder_fd, dev_t device, const std::string& prefix, std::vector<BackupFile>& files,
                   std::uint64_t& total) {
  auto names = pf::list_directory_fd(folder_fd);
  if (!names) return fail("读取环境目录失败");
  for (const auto& name : *names) {
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    // Describes the entry itself; following links here would hide them from the check below.
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail("读取环境条目失败");
    if (S_ISLNK(st.st_mode)) {
      // Only the top level qualifies: the same name in a subfolder, such as Default/SingletonLock,
      // is refused like any other link.
      if (prefix.empty() && is_chromium_singleton_link(name)) continue;
      return fail(std::string(kLinkRefusal));
    }
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != device) return fail(std::string(kLinkRefusal));  // another mount stands in the tree
      auto sub = pf::open_directory_at(folder_fd, name);
      if (!sub) return fail("读取环境目录失败");
      // The name could have come to mean another folder between the look and the open, so the
      // opened one must have the same inode and device.
      struct stat again {};
      if (::fstat(sub->get(), &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev)
        return fail("读取环境条目失败");
      // A folder adds no entry of its own, so an empty one leaves no trace in the list or in the
      // backup.
      TRY(scan_folder(sub->get(), device, relative, files, total));
      continue;
    }
    // Copying a FIFO, a socket or a device would block or read without end.
    if (!S_ISREG(st.st_mode)) return fail(std::string(kSpecialFileRefusal));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The unsigned sum wraps on overflow and then comes out smaller, which would slip under the
    // limit below.
    if (total + size < total) return fail("备份体积溢出");
    total += size;
    // Both limits are inclusive: exactly 1 GiB passes. The count is taken before this file is
    // added, so the 20,000th file sees 19,999 and passes, and the next one is refused.
    if (total > kMaxBackupBytes || files.size() >= kMaxBackupFiles) return fail(std::string(kRangeRefusal));
    files.push_back({relative, size});
  }
  return ok();
}

// "Default/Local Storage/000003.log" gives three parts. Empty text gives one empty part, so the
// result has a last element for the caller to take.
std::vector<std::string> split(std::string_view relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    parts.emplace_back(relative.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Without a "+" the search gives npos and the whole label is kept.
std::string_view base_version(std::string_view label) { return label.substr(0, label.find('+')); }

bool is_lower_version(std::string_view target, std::string_view from) {
  return parse_version_components(base_version(target)) < parse_version_components(base_version(from));
}

// Copies one scanned file into the backup: the source reached from the held data folder without following a
// link, the destination created new (0600) below `profile` with its folders (0700). Returns the bytes copied.
Result<std::uint64_t> copy_backup_file(int data_fd, const fs::path& profile_copy, const BackupFile& file) {
  auto parts = split(file.relative);
  const std::string name = parts.back();
  parts.pop_back();
  // Keeps each opened folder alive while `at` borrows its descriptor; `data_fd` stays the
  // caller's.
  std::vector<pf::UniqueFd> chain;
  int at = data_fd;
  for (const auto& part : parts) {
    auto next = pf::open_directory_at(at, part);
    if (!next) return fail("环境备份未完成，内核未切换");
    chain.push_back(std::move(*next));
    at = chain.back().get();
  }
  // A link put in the file's place since the scan fails to open, and a FIFO put there cannot block
  // the open; the check on the opened descriptor then refuses whatever is not a regular file.
  int from = ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (from < 0) return fail("环境备份未完成，内核未切换");
  pf::UniqueFd source(from);
  struct stat st {};
  if (::fstat(from, &st) != 0 || !S_ISREG(st.st_mode)) return fail("环境备份未完成，内核未切换");

  const fs::path destination = profile_copy / file.relative;
  if (!destination.has_parent_path()) return fail("备份路径无效");
  if (!pf::create_directories_private(destination.parent_path())) return fail("创建备份子目录失败");
  auto parent = pf::open_directory_no_follow(destination.parent_path());
  if (!parent) return fail("创建备份子目录失败");
  auto target = pf::create_file_at(parent->get(), name, 0600);
  if (!target) return fail("环境备份未完成，内核未切换");
  std::string buffer(65536, '\0');
  std::uint64_t copied = 0;
  for (;;) {
    // Reads to the end of the file rather than to the scanned size, so a file that has grown shows
    // in the returned count.
    auto n = pf::read_some(from, buffer.data(), buffer.size());
    if (!n) return fail("环境备份未完成，内核未切换");
    if (*n == 0) break;
    if (!pf::write_all(target->get(), std::string_view(buffer.data(), *n))) return fail("环境备份未完成，内核未切换");
    copied += *n;
  }
  // A copy counts as done only after its sync succeeds, which puts this before the change to the
  // profile store.
  if (!pf::sync_fd(target->get())) return fail("环境备份未完成，内核未切换");
  return copied;
}

// Null selects the volume's own figure. The change loads the pointer once, so the test for null
// and the call use the same value.
std::atomic<FreeSpaceProbe> g_free_space_probe{nullptr};

}  // namespace

void set_free_space_probe_for_tests(FreeSpaceProbe probe) { g_free_space_probe.store(probe); }

// Adds to `files` and `total` without clearing them, so the caller passes an empty list and zero.
// The path is examined before it is opened, and the opened folder must be the same one.
Status scan_profile_backup_range(const fs::path& data_dir, std::vector<BackupFile>& files, std::uint64_t& total) {
  auto info = pf::stat_no_follow(data_dir);
  if (!info) return fail("读取环境备份范围失败");
  if (info->is_reparse_point) return fail(std::string(kLinkRefusal));
  if (info->kind != pf::FileKind::Directory) return fail(std::string(kSpecialFileRefusal));
  auto top = pf::open_directory_no_follow(data_dir);
  if (!top) return fail("读取环境目录失败");
  auto opened = pf::stat_fd(top->get());
  if (!opened || !opened->same_file(*info)) return fail("读取环境条目失败");
  struct stat st {};
  if (::fstat(top->get(), &st) != 0) return fail("读取环境条目失败");
  // The top folder's device is the one each subfolder is compared with.
  return scan_folder(top->get(), st.st_dev, "", files, total);
}

std::vector<std::uint32_t> parse_version_components(std::string_view version) {
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  while (start <= version.size()) {
    std::size_t dot = version.find('.', start);
    if (dot == std::string_view::npos) dot = version.size();
    auto part = version.substr(start, dot - start);
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Empty or partly numeric parts get the highest value too: "1..3a" gives 1, 4294967295,
    // 4294967295.
    if (error != std::errc() || end != part.data() + part.size()) value = 0xFFFFFFFFu;
    out.push_back(value);
    start = dot + 1;
  }
  return out;
}

Result<Json> backup_and_switch_profile_kernel(command::AppContext& app, std::string_view id, std::string_view target,
                                              std::string_view expected_updated_at) {
  auto& runtime = app.state<profiles::RuntimeState>();
  // Taken before the running profiles are read and kept in scope until the call returns, after the
  // store is written.
  auto maintenance = TRY(runtime.begin_exclusive_maintenance(false));
  auto running = TRY(runtime.snapshot_running_profile_ids());
  if (!running.empty()) return fail("请先停止所有环境并完成交接，再切换环境内核");
  const fs::path data_root = TRY(storage::resolve_app_data_dir());
  const fs::path workspace = TRY(cloud_account::resolve_account_workspace_root(data_root));
  // Until the cloud module lists outstanding hand-offs, any session record of a selected account holds the
  // change back.
  if (TRY(cloud_account::load_account_selection(data_root))) {
    auto sessions = pf::stat_no_follow(workspace / "cloud-browser-sessions");
    // Only a clear "does not exist" lets the change go on; a failed look counts as a record being
    // there.
    if (sessions || sessions.error() != ENOENT) return fail("请先完成网站会话交接");
  }
  auto profiles = TRY(profiles::read_profile_store(workspace));
  auto it = std::find_if(profiles.begin(), profiles.end(), [&](const auto& p) { return p.id == id; });
  if (it == profiles.end()) return fail("环境不存在");
  // Compared as exact text, so an edit made since the caller read the profile stops the change.
  if (it->updatedAt != expected_updated_at) return fail("环境配置已变化，请刷新更新中心后重试");
  if (it->browserEngine != profiles::BrowserEngine::Chromium) return fail("仅受控 Chromium 环境可以选择内核");
  auto active = TRY(browser_kernel::read_active_kernel_version(workspace));
  // The profile's own version comes first; the workspace's active kernel stands in when it has
  // none.
  std::optional<std::string> from = it->chromiumKernelVersion ? it->chromiumKernelVersion : active;
  if (!from) return fail("原内核版本不可用");
  // Whole labels are compared, so moving from a "+" revision to the plain label of the same
  // version is still a change. Returning here comes before the pin and the backup.
  if (*from == target) {
    Json unchanged = Json::object();
    unchanged["changed"] = false;
    unchanged["version"] = std::string(target);
    return unchanged;
  }
  // Both labels are checked before they are compared, since an unreadable part would rank as the
  // highest number.
  if (!browser_kernel::is_kernel_version_label(*from)) return fail("原内核版本无效");
  if (!browser_kernel::is_kernel_version_label(target)) return fail("目标内核版本无效");
  if (is_lower_version(target, *from))
    return fail("已有环境不直接降级 Chromium，避免损坏网站数据库；请从升级前备份恢复后再使用旧内核");
  // Comes before the copying, so a failed pin ends the call with no data copied.
  TRY(browser_kernel::pin_profile_kernel_version(workspace, target));

  const fs::path data_dir = TRY(profiles::profile_data_dir(workspace, id, false));
  std::vector<BackupFile> files;
  std::uint64_t total = 0;
  TRY(scan_profile_backup_range(data_dir, files, total));
  auto probe = g_free_space_probe.load();
  std::uint64_t free = TRY(probe ? probe(workspace) : free_disk_space_bytes(workspace));
  // The scan has capped `total` at 1 GiB, so the sum cannot wrap. For 5009 bytes of data,
  // 2147488657 bytes must be free.
  if (free < total + kBackupSpareBytes) return fail("升级前备份的磁盘空间不足，环境未修改");

  const fs::path backups = workspace / "kernel-change-backups";
  if (!pf::create_directories_private(backups)) return fail("创建内核升级备份目录失败");
  TRY(storage::ensure_plain_directory(backups, "内核升级备份目录"));
  const fs::path folder = backups / new_uuid_v4();
  // A fresh name created exclusively gives each change its own folder, so an earlier backup is not
  // written over.
  if (!pf::create_directory_exclusive(folder)) return fail("创建环境备份失败");
  auto data_fd = pf::open_directory_no_follow(data_dir);
  if (!data_fd) return fail("环境备份未完成，内核未切换");
  for (const auto& file : files) {
    std::uint64_t copied = TRY(copy_backup_file(data_fd->get(), folder / "profile", file));
    // A file that grew or shrank since the scan ends the change before the profile store is
    // touched.
    if (copied != file.size) return fail("备份期间环境数据发生变化，内核未切换");
  }
  const std::string created_at = format_rfc3339(now_utc());
  Json receipt = Json::object();
  receipt["bytes"] = total;
  receipt["createdAt"] = created_at;
  receipt["files"] = files.size();
  receipt["from"] = *from;
  receipt["localOnly"] = true;
  receipt["profileId"] = std::string(id);
  receipt["to"] = std::string(target);
  auto receipt_bytes = dump_json_compact(receipt);
  if (!receipt_bytes) return fail("生成备份回执失败");
  // Written after the last file, so a backup folder without a receipt is one that was not
  // completed.
  TRY(storage::write_json_atomically(folder / "receipt.json", *receipt_bytes));

  // Changes the loaded list only; the write below makes it last. The new time also makes a second
  // request that carries the old one fail.
  it->chromiumKernelVersion = std::string(target);
  it->updatedAt = format_rfc3339(now_utc());
  TRY(profiles::write_profile_store(workspace, profiles));
  (void)audit::append_audit_event("desktop", "change-profile-kernel", id, true,
                                  "环境内核已切换，升级前完整数据副本已保留在本机");
  Json changed = Json::object();
  changed["changed"] = true;
  changed["version"] = std::string(target);
  changed["backupCreated"] = true;
  changed["backupBytes"] = total;
  return changed;
}

}  // namespace dovevid::cloud_update

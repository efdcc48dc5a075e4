/*
 * Checks and describes the folders that later stages work on. Listings are read through an opened
 * root, validated name by name, and can then be reduced to a digest that shows whether the set of
 * names changed. The remaining functions stand alone: they add a margin to a space requirement,
 * check the source checkout, resolve a directory to its real path and build confirmation values.
 * Failures carry a message that depends on the kind of root or is passed in by the caller.
 */
#include "chromium_build/stage_roots.hpp"

#include <limits>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "chromium_build/held_root.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/source_checkout.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

// Bytes are read as unsigned, since with a signed char the UTF-8 bytes from 0x80 up would be
// negative and count as below 0x20. Refusing the line feed also matters to root_listing_digest,
// which uses it as the separator.
bool has_listing_control(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return has_control_characters(text);
}

struct ListerMessages {
  std::string_view root_unsafe, enumeration, entry_read, entry_name, limit;
};

ListerMessages lister_messages(ManagedRoot kind) {
  switch (kind) {
    case ManagedRoot::Backup:
      return {"Chromium autoninja 外部备份审计根目录不安全", "Chromium autoninja 外部备份根枚举失败",
              "Chromium autoninja 外部备份根条目读取失败", "Chromium autoninja 外部备份根条目名称无效",
              "Chromium autoninja 外部备份根条目超限或冲突"};
    case ManagedRoot::Restore:
      return {"Chromium autoninja 恢复目标根目录不安全", "Chromium autoninja 恢复目标根枚举失败",
              "Chromium autoninja 恢复目标根条目读取失败", "Chromium autoninja 恢复目标根条目名称无效",
              "Chromium autoninja 恢复目标根条目超限或冲突"};
    case ManagedRoot::Transfer:
      return {"Chromium autoninja 转移目标根目录不安全", "Chromium autoninja 转移目标根枚举失败",
              "Chromium autoninja 转移目标根条目读取失败", "Chromium autoninja 转移目标根条目名称无效",
              "Chromium autoninja 转移目标根条目超限或冲突"};
    case ManagedRoot::Envelope:
      return {"Chromium autoninja 加密封装目标根目录不安全", "Chromium autoninja 加密封装目标根枚举失败",
              "Chromium autoninja 加密封装目标根条目读取失败", "Chromium autoninja 加密封装目标根条目名称无效",
              "Chromium autoninja 加密封装目标根条目超限或冲突"};
  }
  // Reached only with a value outside the enumeration; a new ManagedRoot needs its own case or its
  // failures carry no text.
  return {};
}

}  // namespace

// The text rules run before the disk is touched. The limit counts bytes, so 170 three-byte
// characters (510 bytes) fit and 171 do not.
bool is_plain_absolute_root(std::string_view text) {
  if (!is_valid_utf8(text) || trim_unicode_whitespace(text) != text) return false;
  if (text.empty() || text.size() > 512) return false;
  if (has_listing_control(text)) return false;
  if (!text.starts_with("/")) return false;
  fs::path path{std::string(text)};
  return is_local_disk_path(path) && is_plain_directory(path) && ancestors_free_of_reparse_points(path);
}

bool is_32_lower_hex(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A null set or an absent prefix excludes nothing, but a present, empty prefix would exclude every
// name. The names "a" and "b" are hashed as "a", line feed, "b", line feed.
std::string root_listing_digest(const std::set<std::string>& listing, const std::set<std::string>* excluded_names,
                                std::optional<std::string_view> excluded_prefix) {
  std::string buffer;
  for (const auto& name : listing) {  // std::set<std::string> orders by bytes
    if (excluded_names && excluded_names->count(name)) continue;
    if (excluded_prefix && name.starts_with(*excluded_prefix)) continue;
    buffer += name;
    buffer.push_back('\n');
  }
  return sha256_upper_hex(buffer);
}

namespace {

Result<std::set<std::string>> list_held_root_entries(const ListerMessages& m, const HeldRoot& root) {
  auto names = platform::list_directory_names_at(root.fd(), 512);
  if (!names) return fail(std::string(m.enumeration));
  std::set<std::string> out;
  for (const auto& name : *names) {
    if (!is_valid_utf8(name)) return fail(std::string(m.entry_name));
    // The count is tested before the insert, so 512 names pass and a 513th fails. A repeated name
    // is an error, not silently merged.
    if (name.empty() || name.size() > 1024 || has_listing_control(name) || out.count(name) || out.size() >= 512)
      return fail(std::string(m.limit));
    out.insert(name);
  }
  return out;
}

}  // namespace

Result<std::set<std::string>> list_root_entries(ManagedRoot kind, const fs::path& root) {
  const ListerMessages m = lister_messages(kind);
  if (!is_plain_directory(root) || !ancestors_free_of_reparse_points(root)) return fail(std::string(m.root_unsafe));
  const HeldRoot held = TRY(HeldRoot::open(root, m.enumeration));
  return list_held_root_entries(m, held);
}

Result<std::set<std::string>> list_root_entries(ManagedRoot kind, const HeldRoot& root) {
  const ListerMessages m = lister_messages(kind);
  // The held root is confirmed before its descriptor is listed, so a failed check yields no names.
  TRY(root.still_same(m.root_unsafe));
  return list_held_root_entries(m, root);
}

Result<std::uint64_t> required_free_bytes_with_margin(std::uint64_t b) {
  // For 1,000,000,000 bytes a tenth is 100,000,000, so the floor of 268,435,456 applies and the
  // result is 1,268,435,456. For 10,000,000,000 the tenth wins and the result is 11,000,000,000.
  const std::uint64_t margin = std::max<std::uint64_t>(b / 10, 268435456);
  // Comparing before adding matters: a wrapped sum would be a small number that almost any disk
  // could satisfy.
  if (b > std::numeric_limits<std::uint64_t>::max() - margin) return fail("所需磁盘空间计算溢出");
  return b + margin;
}

Status check_archive_source_ready(const std::string& workspace, const std::string& checkout,
                                  const std::string& expected_revision) {
  // An inspection that cannot finish passes on its own error; a finished report that is not ready
  // gets the message below.
  auto report = TRY(inspect_chromium_source_checkout(checkout, expected_revision));
  if (!report.supported || !report.ready || !checkout_is_workspace_src(fs::path(workspace), fs::path(checkout)))
    return fail("Chromium autoninja 归档源码提交或 workspace\\src 关系未就绪");
  return ok();
}

Result<std::string> bind_directory_identity(const fs::path& path, std::string_view message) {
  // The path is resolved first, so the directory test applies to the real folder and not to a link
  // leading to it.
  auto real = platform::real_path(path);
  if (!real || !is_plain_directory(*real)) return fail(std::string(message));
  return real->native();
}

// At least one line is required, because lines[0] is read without a test. A single line leaves the
// middle part empty, giving prefix, two colons and the digits. Lines after the second show up only
// through the digest, so changing one changes the last 16 digits.
std::string confirmation_value(std::span<const std::string> lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  const std::string check = sha256_upper_hex(text).substr(0, 16);
  return lines[0] + ":" + (lines.size() > 1 ? lines[1] : std::string()) + ":" + check;
}

}  // namespace dovevid::chromium_build

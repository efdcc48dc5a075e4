/*
 * Moves small records between memory and disk, treating a file as a record only if it is regular,
 * within the size limit and unchanged while it was read. Both readers check the name, open the
 * file and hand the descriptor to one shared routine that reads it and proves the name again. Each
 * write overload ends in one writer working in an open folder: it clears leftovers, stages,
 * checks, links the target name, drops the staging name and reads the target back through the same
 * reader. The codec carries the record type into that writer as a parse and a comparison.
 */
#include "chromium_build/record_io.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "chromium_build/paths.hpp"
#include "platform/files.hpp"
#include "platform/held_files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

// Both hooks start empty and are tested before each call, because calling an empty std::function
// throws.
std::function<void()> g_after_record_read;
std::function<void()> g_after_record_commit;

namespace {

using platform::FileKind;

// Identity alone would miss a rewrite in place, so the size and both times must match as well.
bool same_stamp(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.same_file(b) && a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

// The name leads to the open file itself (nothing renamed over it meanwhile).
bool name_is_open_file(const fs::path& path, const platform::FileInfo& open) {
  // The stat does not follow links, so a link that leads to the very same file is still refused.
  auto named = platform::stat_no_follow(path);
  return named && named->kind == FileKind::Regular && named->same_file(open);
}

}  // namespace

namespace {

// The read itself, on an open file whose name `still_named` proves again afterwards.
template <class StillNamed>
Result<std::string> read_open_record(platform::UniqueFd fd, StillNamed still_named) {
  // Taken from the descriptor, so it describes the file being read even if the name now leads
  // elsewhere.
  auto before = platform::stat_fd(fd.get());
  if (!before) return fail("Chromium GN 记录元数据读取失败");
  // With a limit of 4096, sizes 1 to 4096 pass while 0 and 4097 are refused. This also bounds the
  // reserve below.
  if (before->kind != FileKind::Regular || before->size == 0 || before->size > kRecordFileLimit)
    return fail("Chromium GN 记录类型或大小无效");
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(before->size));
  // One byte more than the limit lets a file that grows during the read show itself: 4097 bytes
  // end the loop and can't equal the size taken before.
  char buffer[kRecordFileLimit + 1];
  while (bytes.size() <= kRecordFileLimit) {
    // A read may return less than was asked, so the loop runs until 0 marks the end. After 4000
    // bytes the next request is for at most 97.
    auto n = platform::read_some(fd.get(), buffer, kRecordFileLimit + 1 - bytes.size());
    if (!n) return fail("Chromium GN 记录读取失败");
    if (*n == 0) break;
    bytes.append(buffer, *n);
  }
  // Sits between the last read and the second stat, so that a change made inside the hook is
  // caught by the checks below.
  if (g_after_record_read) g_after_record_read();
  auto after = platform::stat_fd(fd.get());
  if (!after) return fail("Chromium GN 记录稳定性复核失败");
  // A 100-byte file cut to 60 during the read fails on its stamp. The name is proved last, against
  // the fresh metadata.
  if (!same_stamp(*before, *after) || bytes.size() != before->size || !still_named(*after))
    return fail("Chromium GN 记录读取期间发生变化");
  return bytes;
}

// The counterpart of name_is_open_file for a held folder. The writer uses it too, on its staging
// file.
bool entry_is_open_file(int directory_fd, const std::string& name, const platform::FileInfo& open) {
  auto named = platform::stat_at_no_follow(directory_fd, name);
  return named && named->kind == FileKind::Regular && named->same_file(open);
}

}  // namespace

Result<std::string> read_gn_record_bytes(const fs::path& path) {
  auto own = platform::stat_no_follow(path);
  // Only a regular file is ever opened: a FIFO or a device could hold the open.
  if (!own || own->kind != FileKind::Regular) return fail("Chromium GN 记录路径不安全");
  if (!ancestors_free_of_reparse_points(path)) return fail("Chromium GN 记录路径不安全");
  // The name could turn into a FIFO after the check above; O_NONBLOCK keeps a read-only open from
  // waiting for a writer, and the descriptor's own type check then refuses it.
  auto fd = platform::open_without_links(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail("Chromium GN 记录打开失败");
  // Repeats the path checks after the read, since a folder above the file could have been swapped
  // for a link in the meantime. The captured path is used only during this call.
  return read_open_record(std::move(*fd), [&](const platform::FileInfo& after) {
    return is_plain_file(path) && ancestors_free_of_reparse_points(path) && name_is_open_file(path, after);
  });
}

// Makes no ancestor check: the lookup starts at the descriptor, so the path that once led to the
// folder no longer matters.
Result<std::string> read_gn_record_bytes_at(int directory_fd, const std::string& name) {
  auto own = platform::stat_at_no_follow(directory_fd, name);
  if (!own || own->kind != FileKind::Regular) return fail("Chromium GN 记录路径不安全");
  auto fd = platform::open_read_at(directory_fd, name);
  if (!fd) return fail("Chromium GN 记录打开失败");
  return read_open_record(std::move(*fd), [&](const platform::FileInfo& after) {
    return entry_is_open_file(directory_fd, name, after);
  });
}

// A read failure returns before the parser runs, so the caller sees either the reader's message or
// the parser's.
Result<ChromiumGnGenerationIntent> read_gn_generation_intent(const fs::path& path) {
  return parse_gn_generation_intent(TRY(read_gn_record_bytes(path)));
}
Result<ChromiumGnGenerationReceipt> read_gn_generation_receipt(const fs::path& path) {
  return parse_gn_generation_receipt(TRY(read_gn_record_bytes(path)));
}
Result<ChromiumGnGeneratedTreeReceipt> read_gn_generated_tree_receipt(const fs::path& path) {
  return parse_gn_generated_tree_receipt(TRY(read_gn_record_bytes(path)));
}

Result<bool> clear_stale_record_staging_at(int directory_fd, std::string_view staging_name) {
  // A string_view need not end in a null byte, which fstatat requires of the name.
  const std::string name(staging_name);
  auto first = platform::stat_at_no_follow(directory_fd, name);
  if (!first) {
    // Only a missing entry counts as nothing to clear; another stat error is a failure, because
    // the entry's state is then unknown.
    if (first.error() == ENOENT) return false;
    return fail("Chromium GN 记录暂存现场读取失败");
  }
  // A dangling link is nothing there (the exclusive create refuses it later); any other link stays.
  struct stat followed {};
  if (first->kind == FileKind::Symlink && ::fstatat(directory_fd, name.c_str(), &followed, 0) != 0) return false;
  // An empty file is accepted here, unlike in the reader: a write interrupted just after the
  // create leaves one behind.
  bool safe = first->kind == FileKind::Regular && first->size <= kRecordFileLimit;
  if (safe) {
    // A second look before the unlink must find the same file, or the entry is left in place.
    auto second = platform::stat_at_no_follow(directory_fd, name);
    safe = second && second->kind == FileKind::Regular && second->same_file(*first);
  }
  if (!safe) return fail("Chromium GN 记录暂存现场不安全，已原样保留");
  if (!platform::unlink_at(directory_fd, name, false)) return fail("Chromium GN 记录暂存现场清理失败");
  // The removal must outlive a power loss as much as the records it makes room for.
  if (!platform::sync_fd(directory_fd)) return fail("Chromium GN 记录暂存现场清理失败");
  return true;
}

Result<bool> clear_stale_record_staging(const fs::path& directory, std::string_view staging_name) {
  auto fd = platform::open_without_links(directory, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    // A folder that can't be opened is no error if the staging path doesn't exist either; there is
    // then nothing to clear.
    if (!path_exists(directory / std::string(staging_name))) return false;
    return fail("Chromium GN 记录暂存现场读取失败");
  }
  return clear_stale_record_staging_at(fd->get(), staging_name);
}

Status write_gn_record_text_at(int directory_fd, std::string_view target_name, std::string_view staging_name,
                               const Result<std::string>& text, const RecordCodec& codec) {
  const std::string target(target_name), staging(staging_name);
  // 1. Never replace: a file, a folder or a link whose target exists stops the write untouched.
  struct stat existing {};
  // The lookup follows links, so a dangling link passes here. The link step further down still
  // refuses the name, since it fails on an entry that exists.
  if (::fstatat(directory_fd, target.c_str(), &existing, 0) == 0) return fail("Chromium GN 记录目标已存在，拒绝覆盖");
  // Runs before the text is examined, so a leftover is removed even when serialisation has failed.
  TRY(clear_stale_record_staging_at(directory_fd, staging));
  if (!text) return fail("Chromium GN 记录序列化失败");
  // Leaves room for the line feed: 4095 bytes become 4096, which the reader accepts, while 4096
  // would become 4097.
  if (text->size() >= kRecordFileLimit) return fail("Chromium GN 记录序列化结果超限");
  const std::string bytes = *text + "\n";

  // O_CREAT | O_EXCL | O_NOFOLLOW in the held folder: nothing planted under the name is written through.
  auto fd = platform::create_file_at(directory_fd, staging, 0600);
  if (!fd) return fail("Chromium GN 记录暂存创建失败");
  if (!platform::write_all(fd->get(), bytes)) return fail("Chromium GN 记录暂存写入失败");
  // The contents are flushed before the target name exists; otherwise a power loss could leave a
  // committed name on incomplete data.
  if (!platform::sync_fd(fd->get())) return fail("Chromium GN 记录暂存持久化失败");
  auto info = platform::stat_fd(fd->get());
  if (!info) return fail("Chromium GN 记录暂存复核失败");
  if (info->kind != FileKind::Regular || info->size != bytes.size() || !entry_is_open_file(directory_fd, staging, *info))
    return fail("Chromium GN 记录暂存身份不安全");
  // Parses the bytes held in memory, so a record that doesn't survive the round trip never gets
  // its target name. Failures up to this point leave the staging file for the next write to clear.
  auto equal = codec.reads_back_equal(bytes);
  if (!equal) return fail("Chromium GN 记录暂存回读失败");
  if (!*equal) return fail("Chromium GN 记录暂存语义回读不一致");

  // The commit is a second name for the flushed file; the folder is flushed so that the name survives too.
  if (!platform::link_open_file_at(fd->get(), directory_fd, target)) return fail("Chromium GN 记录无覆盖提交失败");
  // From here on an error can be returned although the target already exists. A retry then stops
  // at the existence check, before it would clear the staging name.
  if (!platform::sync_fd(directory_fd)) return fail("Chromium GN 记录无覆盖提交失败");
  fd->close();
  if (g_after_record_commit) g_after_record_commit();
  if (!platform::unlink_at(directory_fd, staging, false)) return fail("Chromium GN 记录暂存清理失败");
  if (!platform::sync_fd(directory_fd)) return fail("Chromium GN 记录暂存清理失败");

  // Goes through the full reader, so the committed file meets the same rules as in later reads.
  // Its messages and the parser's are passed on unchanged here, unlike in the staged check.
  auto committed = read_gn_record_bytes_at(directory_fd, target);
  if (!committed) return fail(committed.error());
  auto reread = codec.reads_back_equal(*committed);
  if (!reread) return fail(reread.error());
  if (!*reread) return fail("Chromium GN 记录提交后复核不一致");
  return ok();
}

Status write_gn_record_text(const fs::path& directory, std::string_view target_name, std::string_view staging_name,
                            const Result<std::string>& text, const RecordCodec& codec) {
  // The folder is opened once, with no link anywhere on its path; every step below is relative to it.
  auto fd = platform::open_without_links(directory, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail("Chromium GN 记录暂存创建失败");
  return write_gn_record_text_at(fd->get(), target_name, staging_name, text, codec);
}

namespace {

template <class R, class Parse, class Equal>
Status write_with(const fs::path& d, std::string_view t, std::string_view s, const R& record, Parse parse, Equal equal) {
  // Captures by reference, which holds because the writer finishes with the codec before this
  // function returns. The inner TRY hands a parse failure back as an error, distinct from a record
  // that parsed but differs.
  RecordCodec codec{[&](std::string_view bytes) -> Result<bool> { return equal(TRY(parse(bytes)), record); }};
  return write_gn_record_text(d, t, s, serialize_record(record), codec);
}

}  // namespace

Status write_gn_record(const fs::path& d, std::string_view t, std::string_view s, const ChromiumGnGenerationIntent& r) {
  return write_with(d, t, s, r, parse_gn_generation_intent, gn_generation_intent_eq);
}

Status write_gn_record(const fs::path& d, std::string_view t, std::string_view s, const ChromiumGnGenerationReceipt& r) {
  // This type's comparison reports inequality, so it is inverted to fit the codec.
  return write_with(d, t, s, r, parse_gn_generation_receipt,
                    [](const auto& a, const auto& b) { return !gn_generation_receipt_ne(a, b); });
}

Status write_gn_record(const fs::path& d, std::string_view t, std::string_view s, const ChromiumGnGeneratedTreeReceipt& r) {
  return write_with(d, t, s, r, parse_gn_generated_tree_receipt,
                    gn_generated_tree_receipt_eq);
}

Status write_gn_generation_intent(const fs::path& d, const ChromiumGnGenerationIntent& r) {
  return write_gn_record(d, kGnGenerationIntentName, kGnGenerationIntentStaging, r);
}
Status write_gn_generation_receipt(const fs::path& d, const ChromiumGnGenerationReceipt& r) {
  return write_gn_record(d, kGnGenerationReceiptName, kGnGenerationReceiptStaging, r);
}

bool remove_record_file_at(int directory_fd, const std::string& name) {
  auto removed = platform::unlink_at(directory_fd, name, false);
  // A file already gone still leads to the flush below, so a removal that an earlier call failed
  // to flush is made durable by a repeat.
  if (!removed && removed.error() != ENOENT) return false;
  return static_cast<bool>(platform::sync_fd(directory_fd));
}

bool remove_record_file(const fs::path& path) {
  auto removed = platform::remove_file(path);
  if (!removed && removed.error() != ENOENT) return false;
  return static_cast<bool>(platform::sync_directory(path.parent_path()));
}

}  // namespace dovevid::chromium_build

#pragma once
// Tree identity: one SHA-256 over the sorted paths, kinds, sizes and file digests of a whole directory tree,
// under a label naming the kind of tree, with its entry, file, directory and byte counts. Every stage that
// hands a GN output or a built tree on pins it by this summary. Also the metadata-only bound check of the GN
// output folder, and the bounded digest of one generated file.
//
// The walks hold the folder they list open and reach everything below it relative to that descriptor: an
// explicit stack, no recursion, no path length limit. Below the walk root a symbolic link, a mount root, a
// FIFO, a socket or a device is refused before anything is opened.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dovevid::chromium_build {

struct TreeSummary {
  std::string sha256;  // 64 upper-case hex
  std::uint64_t entry_count = 0;
  std::uint64_t file_count = 0;
  std::uint64_t directory_count = 0;
  std::uint64_t bytes = 0;
};

bool tree_summary_eq(const TreeSummary& a, const TreeSummary& b);

// The labels (their text; the digest covers the text followed by one zero byte) and the limits that go with
// them.
inline constexpr std::string_view kGnGeneratedTreeLabel = "dovevid-chromium-gn-generated-tree-v1";
inline constexpr std::uint64_t kGnGeneratedTreeEntryLimit = 100000;
inline constexpr std::uint64_t kGnGeneratedTreeByteLimit = 4294967296ull;
inline constexpr std::string_view kAutoninjaOutputTreeLabel = "dovevid-chromium-autoninja-output-tree-v1";
inline constexpr std::uint64_t kAutoninjaOutputTreeEntryLimit = 1000000;
inline constexpr std::uint64_t kAutoninjaOutputTreeByteLimit = 137438953472ull;

// The nine top-level names that are never part of the tree they stand in.
bool is_tree_control_file(std::string_view relative_path);

Result<TreeSummary> measure_tree(const std::filesystem::path& root, std::uint64_t entry_limit,
                                 std::uint64_t byte_limit, std::string_view label);
// Measures twice; the two readings must agree in every field.
Result<TreeSummary> measure_tree_stable(const std::filesystem::path& root, std::uint64_t entry_limit,
                                        std::uint64_t byte_limit, std::string_view label);

// The same for the folder `name` of a folder the caller holds open, reached relative to it (not a link, not a
// mount root): a stage that holds a root measures what it holds, not what a path names now.
Result<TreeSummary> measure_tree_at(int parent_fd, const std::string& name, std::uint64_t entry_limit,
                                    std::uint64_t byte_limit, std::string_view label);
Result<TreeSummary> measure_tree_stable_at(int parent_fd, const std::string& name, std::uint64_t entry_limit,
                                           std::uint64_t byte_limit, std::string_view label);

// The upper-case SHA-256 of a plain file reached without links, of `minimum` to `maximum` bytes, unchanged
// while read; else "Chromium GN 生成文件不存在、超限或读取不稳定".
Result<std::string> hash_gn_generated_file(const std::filesystem::path& path, std::uint64_t minimum,
                                           std::uint64_t maximum);
// The same for the file `name` of a folder the caller holds open.
Result<std::string> hash_gn_generated_file_at(int directory_fd, const std::string& name, std::uint64_t minimum,
                                              std::uint64_t maximum);

// Every entry below the GN output folder, at most 100000 entries and 4 GiB of file data, no link, mount root
// or special file anywhere below; metadata only.
struct TreeBounds {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};
Result<TreeBounds> check_gn_output_tree_bounds(const std::filesystem::path& output_directory);

// Test seam: runs after each file of a measurement was hashed, before its metadata is read again.
extern std::function<void(const std::string& relative_path)> g_after_tree_file_hashed;

}  // namespace dovevid::chromium_build

/*
 * Parses Windows PE images directly from their bytes. One entry point judges an image already in
 * memory by its headers alone; the other opens a file and follows its headers, section table and
 * resource tree to the version block, then formats the four-part version. Offsets in these
 * structures come from the image itself, so they are checked against the available size before
 * use. A failed check ends the work with false or none and gives no reason.
 */
#include "chromium_build/pe_image.hpp"

#include <fcntl.h>

#include <cstdint>
#include <vector>

#include "platform/files.hpp"
#include "platform/stage_files.hpp"

namespace dovevid::chromium_build {

namespace {

// Low byte first: 64 86 reads as 0x8664. The casts stop bytes above 0x7F from being sign-extended.
// Neither reader checks its range, so callers must have made sure that the bytes exist.
std::uint16_t u16_at(std::string_view b, std::uint64_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t u32_at(std::string_view b, std::uint64_t at) {
  // The upper half is widened to unsigned before the shift; as a promoted int, a value from 0x8000
  // up would run into the sign bit.
  return static_cast<std::uint32_t>(u16_at(b, at)) | (static_cast<std::uint32_t>(u16_at(b, at + 2)) << 16);
}

constexpr std::uint64_t kMaxImageBytes = 512ull * 1024 * 1024;
constexpr std::uint32_t kMaxVersionBlock = 4u * 1024 * 1024;

// Reads from the open image with every offset checked against the file's size.
struct ImageReader {
  int fd;
  std::uint64_t size;
  std::optional<std::string> bytes(std::uint64_t at, std::uint64_t n) const {
    // Comparing n with the remainder avoids the sum at + n, which could wrap. A short read, as
    // when the file shrinks after its size was taken, is also a failure.
    if (at > size || n > size - at) return std::nullopt;
    auto got = platform::read_at(fd, at, static_cast<std::size_t>(n));
    if (!got || got->size() != n) return std::nullopt;
    return *got;
  }
};

struct Section {
  std::uint32_t virtual_address, virtual_size, raw_size, raw_offset;
};

// Translates an address in the loaded image to a file offset; the first section that holds the
// whole range decides. With a section at 0x1000 whose data starts at file offset 0x400, address
// 0x1010 gives 0x410.
std::optional<std::uint64_t> rva_to_offset(const std::vector<Section>& sections, std::uint32_t rva, std::uint32_t n) {
  for (const auto& s : sections) {
    std::uint64_t extent = std::max(s.virtual_size, s.raw_size);
    if (rva >= s.virtual_address && static_cast<std::uint64_t>(rva) + n <= s.virtual_address + extent) {
      std::uint64_t within = rva - s.virtual_address;
      // A section may be larger in memory than in the file. The part beyond its raw data has no
      // bytes to read, so a range reaching into it is refused.
      if (within + n > s.raw_size) return std::nullopt;
      return static_cast<std::uint64_t>(s.raw_offset) + within;
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_x64_pe_image(std::string_view b) {
  const std::uint64_t n = b.size();
  // The 64 bytes of the DOS header include the four at 0x3C that locate the PE header.
  if (n < 64 || b[0] != 'M' || b[1] != 'Z') return false;
  const std::uint64_t e = u32_at(b, 0x3C);
  // 24 bytes cover the signature (4) and the file header (20). The sum is 64-bit, so a large
  // 32-bit offset cannot wrap.
  if (e + 24 > n) return false;
  if (b.substr(e, 4) != std::string_view("PE\0\0", 4)) return false;
  const std::uint64_t optional_size = u16_at(b, e + 20);
  // 0xF0 is 240, the PE32+ optional header with all 16 data directories: 112 + 16 * 8.
  if (optional_size < 0xF0 || e + 24 + optional_size > n) return false;
  if (u16_at(b, e + 4) != 0x8664) return false;
  if (u16_at(b, e + 24) != 0x20B) return false;
  const std::uint16_t sections = u16_at(b, e + 6);
  if (sections < 1 || sections > 96) return false;
  const std::uint16_t characteristics = u16_at(b, e + 22);
  // The image must be marked executable (0x0002) and must not be a DLL (0x2000).
  return (characteristics & 0x0002) != 0 && (characteristics & 0x2000) == 0;
}

std::optional<std::string> read_file_version(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the kind check below then
  // refuses it.
  auto fd = platform::open_without_links(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  auto info = platform::stat_fd(fd->get());
  if (!info || info->kind != platform::FileKind::Regular || info->size > kMaxImageBytes) return std::nullopt;
  ImageReader r{fd->get(), info->size};

  auto dos = r.bytes(0, 64);
  if (!dos || (*dos)[0] != 'M' || (*dos)[1] != 'Z') return std::nullopt;
  const std::uint64_t e = u32_at(*dos, 0x3C);
  auto file_header = r.bytes(e, 24);
  if (!file_header || file_header->substr(0, 4) != std::string_view("PE\0\0", 4)) return std::nullopt;
  const std::uint16_t section_count = u16_at(*file_header, 6);
  const std::uint16_t optional_size = u16_at(*file_header, 20);
  if (section_count < 1 || section_count > 96) return std::nullopt;
  auto optional = r.bytes(e + 24, optional_size);
  if (!optional || optional_size < 2) return std::nullopt;
  const std::uint16_t magic = u16_at(*optional, 0);
  // The data directories start at 96 (PE32) or 112 (PE32+); the count of them sits just before.
  std::uint64_t dirs_at = magic == 0x20B ? 112 : magic == 0x10B ? 96 : 0;
  // An unknown magic leaves the start at 0 and is refused here, which also keeps the subtraction
  // in the next line from wrapping.
  if (dirs_at == 0 || dirs_at > optional_size) return std::nullopt;
  const std::uint32_t dir_count = u32_at(*optional, dirs_at - 4);
  // The resource directory is the third 8-byte entry, so three must be present. For PE32+ its
  // address is at 112 + 16 = 128.
  if (dir_count < 3 || dirs_at + 3 * 8 > optional_size) return std::nullopt;
  const std::uint32_t resource_rva = u32_at(*optional, dirs_at + 2 * 8);
  const std::uint32_t resource_size = u32_at(*optional, dirs_at + 2 * 8 + 4);
  if (resource_rva == 0 || resource_size < 16) return std::nullopt;

  // The section table follows the optional header at the size the file states, not at a fixed one.
  auto table = r.bytes(e + 24 + optional_size, static_cast<std::uint64_t>(section_count) * 40);
  if (!table) return std::nullopt;
  std::vector<Section> sections;
  for (std::uint16_t i = 0; i < section_count; ++i) {
    std::uint64_t at = static_cast<std::uint64_t>(i) * 40;
    // The table stores the virtual size (8) before the address (12), while Section takes the
    // address first.
    sections.push_back({u32_at(*table, at + 12), u32_at(*table, at + 8), u32_at(*table, at + 16), u32_at(*table, at + 20)});
  }
  auto resource_at = rva_to_offset(sections, resource_rva, resource_size);
  if (!resource_at) return std::nullopt;
  auto resources = r.bytes(*resource_at, resource_size);
  if (!resources) return std::nullopt;
  const std::string_view res(*resources);

  // Resource directory: type RT_VERSION (16), then the first name, then the first language.
  auto find_entry = [&](std::uint32_t dir_offset, std::optional<std::uint32_t> id) -> std::optional<std::uint32_t> {
    if (static_cast<std::uint64_t>(dir_offset) + 16 > res.size()) return std::nullopt;
    // Named entries and numbered entries have separate counts but lie in one run, so a single loop
    // covers both.
    const std::uint32_t count = static_cast<std::uint32_t>(u16_at(res, dir_offset + 12)) + u16_at(res, dir_offset + 14);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint64_t at = static_cast<std::uint64_t>(dir_offset) + 16 + static_cast<std::uint64_t>(i) * 8;
      if (at + 8 > res.size()) return std::nullopt;
      const std::uint32_t name = u32_at(res, at);
      // The top bit of the first field marks a named entry, which can never match a number.
      // Without an id the first entry wins. The returned field uses its own top bit to mark a
      // subdirectory.
      if (!id || (!(name & 0x80000000u) && name == *id)) return u32_at(res, at + 4);
    }
    return std::nullopt;
  };
  auto type = find_entry(0, 16u);
  if (!type || !(*type & 0x80000000u)) return std::nullopt;
  auto name = find_entry(*type & 0x7FFFFFFFu, std::nullopt);
  if (!name || !(*name & 0x80000000u)) return std::nullopt;
  auto language = find_entry(*name & 0x7FFFFFFFu, std::nullopt);
  // The first two levels must lead to subdirectories, and the third to a data entry, so here a set
  // top bit is the error.
  if (!language || (*language & 0x80000000u)) return std::nullopt;
  if (static_cast<std::uint64_t>(*language) + 16 > res.size()) return std::nullopt;
  const std::uint32_t data_rva = u32_at(res, *language);
  const std::uint32_t data_size = u32_at(res, *language + 4);
  if (data_size < 1 || data_size > kMaxVersionBlock) return std::nullopt;
  // Tree offsets count from the start of the resources, but the data entry holds an image address
  // and needs the section lookup again.
  auto data_at = rva_to_offset(sections, data_rva, data_size);
  if (!data_at) return std::nullopt;
  auto block = r.bytes(*data_at, data_size);
  if (!block) return std::nullopt;
  const std::string_view v(*block);

  // VS_VERSIONINFO: wLength, wValueLength, wType, L"VS_VERSION_INFO\0", padding to 4, VS_FIXEDFILEINFO.
  static constexpr std::string_view kKey = "VS_VERSION_INFO";
  constexpr std::uint64_t key_at = 6;
  constexpr std::uint64_t value_at = (key_at + (kKey.size() + 1) * 2 + 3) & ~std::uint64_t{3};
  // The key starts at 6 and takes 16 * 2 bytes, ending at 38; rounding up to a multiple of 4 puts
  // the value at 40, so at least 92 bytes are needed.
  if (value_at + 52 > v.size()) return std::nullopt;
  // The loop runs one past the key's letters to compare the terminating zero too, so a longer key
  // is refused.
  for (std::size_t i = 0; i <= kKey.size(); ++i) {
    char16_t expected = i < kKey.size() ? static_cast<char16_t>(kKey[i]) : u'\0';
    if (u16_at(v, key_at + i * 2) != expected) return std::nullopt;
  }
  if (u16_at(v, 2) < 52) return std::nullopt;
  if (u32_at(v, value_at) != 0xFEEF04BDu) return std::nullopt;
  // Each word holds two parts, the high half first: 0x00780001 and 0x19C80064 give
  // "120.1.6600.100".
  const std::uint32_t ms = u32_at(v, value_at + 8);
  const std::uint32_t ls = u32_at(v, value_at + 12);
  return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
         std::to_string(ls & 0xFFFF);
}

}  // namespace dovevid::chromium_build

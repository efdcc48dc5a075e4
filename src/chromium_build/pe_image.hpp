#pragma once
// Windows PE images as the pipeline inspects them: the x64 executable test of a file's first MiB, and the
// file version of a DLL's version resource. Both are bounds-checked readers of our own: any fault is a plain
// "no".
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dovevid::chromium_build {

// True only for a PE32+ image for machine 0x8664 with 1 to 96 sections, the executable flag set and the DLL
// flag clear.
bool is_x64_pe_image(std::string_view buffer);

// The file version of the RT_VERSION resource's VS_FIXEDFILEINFO ("10.0.26100.3323"), or none. The file must
// be a regular file reached without links; the version block must be 1 byte to 4 MiB and carry the
// signature 0xFEEF04BD.
std::optional<std::string> read_file_version(const std::filesystem::path& path);

}  // namespace dovevid::chromium_build

#pragma once
// The envelope file itself: the writer that seals a manifest and its payload files into a new partial file
// and proves what it wrote, the header reader, and the decrypting reader that authenticates every chunk
// before any of its bytes reach the disk and materialises the payload below a new partial tree.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "chromium_build_envelope/envelope_manifest.hpp"
#include "chromium_build_envelope/envelope_records.hpp"

namespace dovevid::chromium_build_envelope {

inline constexpr std::string_view kEnvelopeMagic = "QVCHRE01";
inline constexpr std::string_view kPayloadMagic = "QVCPAY01";

// The partial file is created new (0600, never through a link) and never deleted here: on a failure it stays
// with whatever reached it, for the stage to move aside.
Status write_envelope_stream(const std::filesystem::path& partial_path, const EnvelopeIntent& intent,
                             const EnvelopeManifestBuild& payload, std::string_view password);

struct EnvelopeHeaderRead {
  EnvelopeHeader header;
  std::string bytes;  // exactly as stored at offset 12
};
Result<EnvelopeHeaderRead> read_envelope_header(const std::filesystem::path& path);
Result<std::string> verify_envelope_header_digest(const std::filesystem::path& path, const EnvelopeIntent& intent);

// Decrypts the whole envelope: directories and files of the manifest below `partial_tree` (created here,
// folders 0700, files 0600, everything created relative to the tree's own descriptor and never through a
// link), the transfer completion receipt into `receipt_staging`. Each file is flushed and re-read before the
// next begins; what was created stays on a failure.
Status decrypt_envelope_stream(const std::filesystem::path& envelope_path, const EnvelopeHeader& header,
                               std::string_view header_bytes, const EnvelopeManifest& manifest,
                               std::string_view password, const std::filesystem::path& partial_tree,
                               const std::filesystem::path& receipt_staging);

// Test seams: after each source file of the writer was read whole, and after each chunk the decryption wrote.
extern std::function<void(const EnvelopePayloadFile&)> g_after_payload_file_read;
extern std::function<void(std::uint64_t chunk)> g_after_chunk_decrypted;

}  // namespace dovevid::chromium_build_envelope

#pragma once
// Authenticating an envelope's manifest with the password before a single path in it is trusted: only the
// leading chunks up to the manifest's end are opened, then the manifest's relations are checked.
#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "chromium_build_envelope/envelope_records.hpp"

namespace dovevid::chromium_build_envelope {

Result<EnvelopeManifest> authenticate_envelope_manifest(const std::filesystem::path& envelope_path,
                                                        const EnvelopeHeader& header, std::string_view header_bytes,
                                                        std::string_view password);
Status check_manifest_relations(const EnvelopeManifest& manifest, const EnvelopeHeader& header);

}  // namespace dovevid::chromium_build_envelope

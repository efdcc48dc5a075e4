#pragma once
// What the shell adds to a served response: the content security policy extended for that response, and the
// page with its style nonce filled in. Plain text work, no GTK.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dovevid::shell {

// The placeholder that a page's inline style element carries as its nonce; replaced on every serve.
inline constexpr std::string_view kStyleNoncePlaceholder = "__DOVEVID_STYLE_NONCE__";

// The policy with the sources added: `script_sources` go into script-src and `style_nonce` (when given) into
// style-src as "'nonce-…'". A directive that the base lacks starts from the sources of default-src, so adding
// sources never narrows what the base allowed. Directives keep their order ("; " between them); a new one goes
// at the end; a source already present is not repeated.
std::string extend_policy(std::string_view base, std::span<const std::string> script_sources,
                          std::optional<std::string_view> style_nonce);

// The policy with "frame-src 'none'" added when it names neither frame-src nor child-src. The page bridge
// cannot tell which frame a call comes from; with no frame able to load, every call is the top frame's.
std::string without_frames(std::string_view policy);

// A fresh nonce: 16 random bytes in Base64.
std::string new_style_nonce();

// Replaces every placeholder in `page`; returns true when there was one.
bool fill_style_nonce(std::string& page, std::string_view nonce);

}  // namespace dovevid::shell

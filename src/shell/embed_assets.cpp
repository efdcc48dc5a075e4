// Build tool: compresses every file of the web interface's output folder with brotli and writes a C++ source
// that holds them by request path, with their content types and the SHA-256 sources that the pages' content
// security policy needs. Run by CMake; the executable then carries its pages and never reads them from disk.
//
// Usage: dovevid_embed_assets <input folder> <output .cpp> <app version> <fallback: 0 or 1>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxAssetBytes = 64ull * 1024 * 1024;

struct Asset {
  std::string path;  // request path, "/…"
  std::string bytes;
  std::string content_type;
  std::vector<std::string> inline_script_hashes;
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string content_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  };
  std::string name = lower(path);
  for (const auto& [ext, type] : kTypes)
    if (ends_with(name, ext)) return std::string(type);
  return "application/octet-stream";
}

bool is_script(std::string_view path) {
  std::string name = lower(path);
  return ends_with(name, ".js") || ends_with(name, ".mjs");
}

bool is_page(std::string_view path) {
  std::string name = lower(path);
  return ends_with(name, ".html") || ends_with(name, ".htm");
}

std::string sha256_source(std::string_view bytes) {
  auto digest = dovevid::sha256(bytes);
  return "'sha256-" + dovevid::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()),
                                                              digest.size())) + "'";
}

// The inline scripts of a page: every <script> element without a src attribute. Enough of HTML for pages this
// build produces (no scripts inside comments or attribute values that contain "<script").
std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> hashes;
  std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t after = pos + 7;
    if (after < low.size() && low[after] != '>' && low[after] != ' ' && low[after] != '\t' &&
        low[after] != '\n' && low[after] != '\r' && low[after] != '/') {
      pos = after;
      continue;
    }
    std::size_t tag_end = low.find('>', after);
    if (tag_end == std::string::npos) break;
    std::string_view tag = std::string_view(low).substr(pos, tag_end - pos);
    std::size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    bool has_src = false;
    for (std::size_t at = tag.find("src"); at != std::string::npos; at = tag.find("src", at + 3)) {
      char before = at > 0 ? tag[at - 1] : ' ';
      std::size_t next = at + 3;
      while (next < tag.size() && (tag[next] == ' ' || tag[next] == '\t' || tag[next] == '\n')) ++next;
      if ((before == ' ' || before == '\t' || before == '\n' || before == '\r') && next < tag.size() &&
          tag[next] == '=')
        has_src = true;
    }
    if (!has_src) hashes.push_back(sha256_source(html.substr(tag_end + 1, close - tag_end - 1)));
    pos = close + 8;
  }
  return hashes;
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return {};
  out.resize(size);
  return out;
}

// A string literal of any bytes: three-digit octal escapes for everything that is not plain printable ASCII
// (always three digits, so a digit that follows cannot join the escape), broken into adjacent literals so the
// lines stay short.
void write_literal(std::ostringstream& out, std::string_view bytes) {
  out << "\n    \"";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 96) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      column += 1;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      column += 4;
    }
  }
  out << "\"";
}

std::string cpp_string(std::string_view text) {
  std::ostringstream out;
  out << '"';
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
    }
  }
  out << '"';
  return out.str();
}

int fail(const std::string& message) {
  std::fprintf(stderr, "dovevid_embed_assets: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: dovevid_embed_assets <input folder> <output .cpp> <version> <fallback 0|1>");
  const fs::path input = argv[1];
  const fs::path output = argv[2];
  const std::string version = argv[3];
  const bool fallback = std::string_view(argv[4]) == "1";

  std::map<std::string, Asset> assets;
  std::error_code ec;
  fs::recursive_directory_iterator it(input, fs::directory_options::none, ec), end;
  if (ec) return fail("cannot read " + input.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("cannot read " + input.string() + ": " + ec.message());
    const fs::directory_entry& entry = *it;
    if (entry.is_symlink()) return fail("refusing the link " + entry.path().string());
    if (entry.is_directory()) continue;
    auto read = dovevid::platform::read_regular_file_bounded(entry.path(), kMaxAssetBytes);
    if (!read) return fail("cannot read " + entry.path().string());
    std::string relative = entry.path().lexically_relative(input).generic_string();
    if (!dovevid::is_valid_utf8(relative)) return fail("file name is not UTF-8: " + relative);
    Asset asset;
    asset.path = "/" + relative;
    asset.content_type = content_type_for(asset.path);
    asset.bytes = std::move(read->bytes);
    if (is_page(asset.path)) asset.inline_script_hashes = inline_script_hashes(asset.bytes);
    assets.emplace(asset.path, std::move(asset));
  }
  // The window opens the versioned page; it is the same page as /index.html.
  const std::string versioned = "/app-" + version + ".html";
  if (!assets.contains(versioned) && assets.contains("/index.html")) {
    Asset copy = assets.at("/index.html");
    copy.path = versioned;
    assets.emplace(versioned, std::move(copy));
  }
  if (!assets.contains("/index.html")) return fail("no index.html in " + input.string());

  std::vector<std::string> script_paths;
  for (const auto& [path, asset] : assets)
    if (is_script(path)) script_paths.push_back(path);
  std::sort(script_paths.begin(), script_paths.end(), [](const std::string& a, const std::string& b) {
    std::string la = lower(a), lb = lower(b);
    return la != lb ? la < lb : a < b;
  });

  std::ostringstream out;
  out << "// Generated by dovevid_embed_assets from " << cpp_string(input.filename().string())
      << ". Do not edit.\n#include \"shell/assets_generated.hpp\"\n\nnamespace dovevid::shell::generated {\n"
      << "namespace {\n";
  std::size_t index = 0;
  for (const auto& [path, asset] : assets) {
    std::string packed = compress(asset.bytes);
    if (packed.empty() && !asset.bytes.empty()) return fail("brotli failed for " + path);
    out << "constexpr char kData" << index << "[] =";
    write_literal(out, packed);
    out << ";\n";
    if (!asset.inline_script_hashes.empty()) {
      out << "constexpr std::string_view kInline" << index << "[] = {";
      for (const auto& h : asset.inline_script_hashes) out << cpp_string(h) << ", ";
      out << "};\n";
    }
    ++index;
  }
  out << "constexpr EmbeddedAsset kAssetArray[] = {\n";
  index = 0;
  for (const auto& [path, asset] : assets) {
    out << "    {" << cpp_string(path) << ", " << cpp_string(asset.content_type) << ", std::string_view(kData"
        << index << ", sizeof kData" << index << " - 1), " << asset.bytes.size() << "u, ";
    if (asset.inline_script_hashes.empty())
      out << "{}";
    else
      out << "std::span<const std::string_view>(kInline" << index << ")";
    out << "},\n";
    ++index;
  }
  out << "};\n";
  if (!script_paths.empty()) {
    out << "constexpr std::string_view kScriptHashArray[] = {\n";
    for (const auto& path : script_paths) out << "    " << cpp_string(sha256_source(assets.at(path).bytes)) << ",\n";
    out << "};\n";
  }
  out << "}  // namespace\n\n"
      << "constinit const std::span<const EmbeddedAsset> kAssets(kAssetArray);\n"
      << "constinit const std::span<const std::string_view> kScriptHashes"
      << (script_paths.empty() ? "{}" : "(kScriptHashArray)") << ";\n"
      << "constinit const bool kFallback = " << (fallback ? "true" : "false") << ";\n\n"
      << "}  // namespace dovevid::shell::generated\n";

  // Rewrite only on change, so an unchanged interface does not rebuild the library.
  std::string text = out.str();
  auto old = dovevid::platform::read_regular_file_bounded(output, kMaxAssetBytes * 8);
  if (old && old->bytes == text) return 0;
  fs::path temp = output;
  temp += ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) return fail("cannot write " + temp.string());
  }
  fs::rename(temp, output, ec);
  if (ec) return fail("cannot write " + output.string() + ": " + ec.message());
  return 0;
}

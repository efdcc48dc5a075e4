/*
 * Rewrites content security policy texts and fills nonces into pages. A policy is parsed into an
 * ordered list of directives, sources are appended where they belong, and the list is joined back
 * with single spaces and "; ". The nonce written into a page by fill_style_nonce must also be the
 * one given to extend_policy, or the browser will not match the two. No state is kept between
 * calls.
 */
#include "shell/page_policy.hpp"

#include <algorithm>
#include <vector>

#include "base/encoding.hpp"
#include "base/uuid.hpp"

namespace dovevid::shell {

namespace {

struct Directive {
  std::string name;  // lower case
  std::vector<std::string> tokens;  // the name as written, then its sources
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string> split_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) tokens.emplace_back(text.substr(start, i - start));
  }
  return tokens;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Pieces without tokens are dropped, so "a ;; b" gives two directives. When no ';' is left, end
// becomes the text size and start one past it, which ends the loop.
std::vector<Directive> parse(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto tokens = split_tokens(policy.substr(start, end - start));
    // Braced initialisers run left to right, so the name is read before the tokens are moved.
    if (!tokens.empty()) directives.push_back({lower(tokens.front()), std::move(tokens)});
    start = end + 1;
  }
  return directives;
}

Directive* find(std::vector<Directive>& directives, std::string_view name) {
  for (auto& d : directives)
    if (d.name == name) return &d;
  return nullptr;
}

// With base "default-src 'none'" and one hash, the new script-src copies 'none', drops it and
// keeps the hash alone; default-src itself is unchanged. Sources are compared exactly, because
// hashes and nonces are case-sensitive.
void add_sources(std::vector<Directive>& directives, std::string_view name, const std::vector<std::string>& sources) {
  if (sources.empty()) return;
  Directive* target = find(directives, name);
  if (!target) {
    Directive fresh{std::string(name), {std::string(name)}};
    if (Directive* fallback = find(directives, "default-src"))
      fresh.tokens.insert(fresh.tokens.end(), fallback->tokens.begin() + 1, fallback->tokens.end());
    // This may reallocate the vector, so the fallback's sources are copied before it and target is
    // taken after it.
    directives.push_back(std::move(fresh));
    target = &directives.back();
  }
  // 'none' cannot stand beside other sources.
  if (target->tokens.size() == 2 && lower(target->tokens[1]) == "'none'") target->tokens.pop_back();
  for (const auto& source : sources)
    if (std::find(target->tokens.begin() + 1, target->tokens.end(), source) == target->tokens.end())
      target->tokens.push_back(source);
}

}  // namespace

std::string extend_policy(std::string_view base, std::span<const std::string> script_sources,
                          std::optional<std::string_view> style_nonce) {
  std::vector<Directive> directives = parse(base);
  add_sources(directives, "script-src", {script_sources.begin(), script_sources.end()});
  if (style_nonce) add_sources(directives, "style-src", {"'nonce-" + std::string(*style_nonce) + "'"});
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    for (std::size_t i = 0; i < d.tokens.size(); ++i) {
      if (i) out += ' ';
      out += d.tokens[i];
    }
  }
  return out;
}

std::string without_frames(std::string_view policy) {
  std::vector<Directive> directives = parse(policy);
  std::string out(policy);
  // Either directive leaves the text untouched, spacing included. Otherwise trailing blanks and
  // ';' are cut first, so the join adds no empty directive.
  if (find(directives, "frame-src") || find(directives, "child-src")) return out;
  while (!out.empty() && (is_space(out.back()) || out.back() == ';')) out.pop_back();
  if (!out.empty()) out += "; ";
  out += "frame-src 'none'";
  return out;
}

std::string new_style_nonce() {
  char bytes[16];
  random_bytes(bytes, sizeof bytes);
  return base64_encode(std::string_view(bytes, sizeof bytes));
}

bool fill_style_nonce(std::string& page, std::string_view nonce) {
  bool found = false;
  // The search resumes behind the inserted nonce, so replaced text is not scanned again.
  for (std::size_t at = page.find(kStyleNoncePlaceholder); at != std::string::npos;
       at = page.find(kStyleNoncePlaceholder, at + nonce.size())) {
    page.replace(at, kStyleNoncePlaceholder.size(), nonce);
    found = true;
  }
  return found;
}

}  // namespace dovevid::shell

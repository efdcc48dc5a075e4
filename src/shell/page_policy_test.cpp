/*
 * Checks the policy and nonce functions by comparing whole strings, so order, spacing and spelling
 * of the output are pinned along with its sources. Policies are plain literals, and no window or
 * web view is needed. Only the nonce test depends on random data, and it checks length and
 * distinctness instead of a fixed value.
 */
#include "shell/page_policy.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace dovevid::shell {
namespace {

// Has a style-src but no script-src, so one policy exercises both growing a directive in place and
// creating one from default-src.
const std::string kBase =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

TEST(PagePolicy, AddsScriptHashesAndNonceInPlaceAndKeepsOrder) {
  std::vector<std::string> hashes{"'sha256-AAA='", "'sha256-BBB='"};
  EXPECT_EQ(extend_policy(kBase, hashes, "n0nce"),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' 'nonce-n0nce'; "
            "font-src 'self'; connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; "
            "frame-ancestors 'none'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
}

TEST(PagePolicy, Table) {
  struct Case {
    std::string base;
    std::vector<std::string> scripts;
    std::optional<std::string> nonce;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // nothing to add: the base comes back as written
      {kBase, {}, std::nullopt, kBase},
      // an existing script-src grows, a repeated source is not repeated
      {"script-src 'self' 'sha256-A='", {"'sha256-A='", "'sha256-B='"}, std::nullopt,
       "script-src 'self' 'sha256-A=' 'sha256-B='"},
      // 'none' cannot stand beside sources
      {"default-src 'none'", {"'sha256-A='"}, std::nullopt, "default-src 'none'; script-src 'sha256-A='"},
      // no default-src: the new directive holds only what was added
      {"img-src data:", {}, std::string("x"), "img-src data:; style-src 'nonce-x'"},
      // spacing and empty directives are normalised; names are matched without regard to case
      {"  Default-Src 'self' ;; STYLE-SRC 'self'  ", {}, std::string("x"),
       "Default-Src 'self'; STYLE-SRC 'self' 'nonce-x'"},
  };
  for (const auto& c : cases) {
    // A view into the case's own string, which outlives the call; it stays empty when the case has
    // no nonce.
    std::optional<std::string_view> nonce;
    if (c.nonce) nonce = *c.nonce;
    EXPECT_EQ(extend_policy(c.base, c.scripts, nonce), c.expected) << c.base;
  }
}

TEST(PagePolicy, FramesAreShutUnlessThePolicyNamesThem) {
  // kBase contains frame-ancestors, which must not count as frame-src: names are compared whole.
  EXPECT_EQ(without_frames(kBase), kBase + "; frame-src 'none'");
  EXPECT_EQ(without_frames("default-src 'self';  "), "default-src 'self'; frame-src 'none'");
  EXPECT_EQ(without_frames(""), "frame-src 'none'");
  EXPECT_EQ(without_frames("frame-src 'self'"), "frame-src 'self'");
  // Found although written in mixed case, and returned with its spelling kept.
  EXPECT_EQ(without_frames("Child-Src 'self'"), "Child-Src 'self'");
}

TEST(PagePolicy, NonceIsFreshBase64OfSixteenBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    std::string nonce = new_style_nonce();
    // Base64 writes 4 characters for every 3 bytes begun: 16 bytes make 6 groups, hence 24
    // characters with padding.
    EXPECT_EQ(nonce.size(), 24u);
    // insert reports false for a value already in the set, so a repeated nonce fails here.
    EXPECT_TRUE(seen.insert(nonce).second);
  }
}

TEST(PagePolicy, FillsEveryPlaceholder) {
  std::string page = "<style nonce=\"__DOVEVID_STYLE_NONCE__\"></style><style nonce=\"__DOVEVID_STYLE_NONCE__\">";
  EXPECT_TRUE(fill_style_nonce(page, "abc"));
  EXPECT_EQ(page, "<style nonce=\"abc\"></style><style nonce=\"abc\">");
  // The first call left no placeholder, so the second finds nothing to replace.
  EXPECT_FALSE(fill_style_nonce(page, "abc"));
}

}  // namespace
}  // namespace dovevid::shell

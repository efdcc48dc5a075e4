/*
 * A table of relative paths and entry kinds is run through is_exempt_profile_entry, and each
 * answer is compared with the expected one. The kind is passed in by hand, so no folder or browser
 * is needed and the rows do not depend on one another.
 */
#include "browser/profile_leftovers.hpp"

#include <gtest/gtest.h>

namespace dovevid::browser {
namespace {

using platform::FileKind;

TEST(ProfileLeftovers, ExemptsExactlyChromiumsOwnEntries) {
  struct Case {
    // Becomes a string_view at the call, so it must be a terminated string and not null; "" is
    // allowed.
    const char* relative;
    FileKind kind;
    bool exempt;
  };
  // Near misses pin each check: ".vodu-runtime-tmpx/..." passes the prefix test but has 'x'
  // instead of '/' at index 17, and the suffix "a.b" fails on its dot. An exempt path with another
  // kind must stay false, or a planted link would be skipped.
  const Case cases[] = {
      {"SingletonLock", FileKind::Symlink, true},
      {"SingletonSocket", FileKind::Symlink, true},
      {"SingletonCookie", FileKind::Symlink, true},
      {"SingletonLock", FileKind::Regular, false},
      {"SingletonLock", FileKind::Directory, false},
      {"Default/SingletonLock", FileKind::Symlink, false},
      {"Cookies", FileKind::Symlink, false},
      {"Default", FileKind::Symlink, false},
      {".vodu-runtime-tmp", FileKind::Directory, false},
      {".vodu-runtime-tmp", FileKind::Symlink, false},
      {".vodu-runtime-tmp/org.chromium.Chromium.Ab12Cd", FileKind::Directory, true},
      {".vodu-runtime-tmp/org.chromium.Chromium.Ab12Cd", FileKind::Symlink, false},
      {".vodu-runtime-tmp/org.chromium.Chromium.", FileKind::Directory, false},
      {".vodu-runtime-tmp/org.chromium.Chromium.a.b", FileKind::Directory, false},
      {".vodu-runtime-tmp/org.chromium.Chromium.Ab12Cd/SingletonSocket", FileKind::Other, true},
      {".vodu-runtime-tmp/org.chromium.Chromium.Ab12Cd/SingletonCookie", FileKind::Symlink, true},
      {".vodu-runtime-tmp/org.chromium.Chromium.Ab12Cd/SingletonSocket", FileKind::Symlink, false},
      {".vodu-runtime-tmp/org.chromium.Chromium.Ab12Cd/other", FileKind::Symlink, false},
      {".vodu-runtime-tmp/org.chromium.Chromium.Ab12Cd/x/SingletonCookie", FileKind::Symlink, false},
      {".vodu-runtime-tmp/evil", FileKind::Symlink, false},
      {".vodu-runtime-tmpx/org.chromium.Chromium.Ab12Cd", FileKind::Directory, false},
      {"Default/Extensions/Temp", FileKind::Directory, true},
      {"Default/Extensions/Temp", FileKind::Symlink, false},
      {"Default/Extensions/Temp/x", FileKind::Symlink, false},
      {"Profile 1/Extensions/Temp", FileKind::Directory, false},
      {"", FileKind::Directory, false},
  };
  // EXPECT_EQ lets later rows run after a mismatch; the message needs the kind because several
  // rows share a path.
  for (const auto& c : cases)
    EXPECT_EQ(is_exempt_profile_entry(c.relative, c.kind), c.exempt) << c.relative << " kind " << int(c.kind);
}

}  // namespace
}  // namespace dovevid::browser

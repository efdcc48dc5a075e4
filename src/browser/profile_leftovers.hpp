#pragma once
// What Chromium itself leaves inside a profile's data folder while it runs and after it stops: the
// process-singleton links at the top, the singleton's socket folder below the profile's own temporary folder and
// the extension unpacking folder. Every walk over a profile's data folder (launch checks, the trash, snapshots,
// repairs, archives, diagnostics) skips exactly these entries, without following or descending into them, and
// treats every other link as it always does. Nothing else is exempt.
#include <string_view>

#include "platform/files.hpp"

namespace dovevid::browser {

// `relative` is the entry's path below the data folder, '/'-separated, without a leading or trailing slash
// ("SingletonLock", ".vodu-runtime-tmp/org.chromium.Chromium.Ab12Cd/SingletonSocket"); `kind` is what the
// entry is, read without following it. An exempt folder is skipped as a whole.
bool is_exempt_profile_entry(std::string_view relative, platform::FileKind kind);

}  // namespace dovevid::browser

#pragma once
// Opens a folder or an address with the desktop's own handler: `xdg-open`, found on PATH (empty and relative
// entries skipped), started directly, never through a shell, with the target as its one and only argument and
// standard input empty. The caller never waits for it: the started program is collected in the background when
// it ends, so none is left behind as a zombie.
#include <string_view>

#include "base/result.hpp"

namespace dovevid::platform {

// The error text when xdg-open is not installed (callers put it after their own "无法打开…：").
inline constexpr std::string_view kDesktopOpenerMissing = "找不到桌面打开程序 xdg-open，请安装 xdg-utils";
// An empty target, one with a zero byte, or one that xdg-open would read as an option (a leading '-').
inline constexpr std::string_view kDesktopOpenTargetInvalid = "要打开的路径或地址无效";

// Ok once xdg-open has been started (not when the handler has shown anything); otherwise one of the texts
// above, or the system error of the start ("... (os error N)").
Status open_with_desktop(std::string_view target);

}  // namespace dovevid::platform

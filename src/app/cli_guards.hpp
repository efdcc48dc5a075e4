#pragma once
// The guards of the command-line modes that write stored data: they run only while access control is off,
// and only while no window instance (or other mode) holds the data folder, whose lock they then keep until
// the process ends.
#include "base/result.hpp"

namespace dovevid::app {

// On failure the whole line to print: "写入型 CLI 已拒绝：…" or "应用数据目录正在被另一个Dovevid进程使用：…".
Status pass_write_cli_guards();

}  // namespace dovevid::app

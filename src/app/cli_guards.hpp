#pragma once
// The guards of the command-line modes that write stored data: they run only while access control is off,
// and only while no window instance (or other mode) holds the data folder, whose lock they then keep until
// the process ends.
#include "app/instance_guard.hpp"
#include "base/result.hpp"

namespace dovevid::app {

// The application-data root's instance lock, taken exactly as the window takes it (same root, same real
// path, same key), whichever account is selected: the account workspace lies below or beside that root, and
// keying on it would let a command-line write run beside a window. Held elsewhere:
// "Dovevid已在运行，请切换到现有窗口".
Result<InstanceGuard> probe_gui_instance_for_cli();

// On failure the whole line to print: "写入型 CLI 已拒绝：…" or "应用数据目录正在被另一个Dovevid进程使用：…".
Status pass_write_cli_guards();

}  // namespace dovevid::app

// The dovevid executable: without a switch the window application, otherwise the switch's mode.
#include <string>

#include "app/switch_table.hpp"
#include "cli/cli.hpp"
#include "main/window_app.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  dovevid::platform::disable_core_dumps();
  dovevid::cli::Arguments arguments;
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
  const auto& table = dovevid::app::kSwitchTable;
  return dovevid::cli::dispatch_switch(arguments, table.data(), table.size(), &dovevid::main_app::run_app);
}

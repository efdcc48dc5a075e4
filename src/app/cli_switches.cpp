#include "app/cli_switches.hpp"

#include "app/cli_guards.hpp"
#include "proxies/proxy_import.hpp"

namespace dovevid::app {

Result<cli::RunOutcome> run_cli_import_proxy_file(const cli::Arguments& arguments) {
  TRY(pass_write_cli_guards());
  if (auto imported = proxies::import_proxy_file(arguments[2]); !imported)
    return fail("代理文件导入失败：" + imported.error());
  return cli::RunOutcome::Success;
}

}  // namespace dovevid::app

/*
 * Runs the two proxy switches. Each passes the write guards before it touches the proxies module,
 * so a refusal leaves stored data alone, and each failure comes back as a finished message.
 */
#include "app/cli_switches.hpp"

#include "app/cli_guards.hpp"
#include "proxies/check_all.hpp"
#include "proxies/proxy_import.hpp"

namespace dovevid::app {

Result<cli::RunOutcome> run_cli_import_proxy_file(const cli::Arguments& arguments) {
  TRY(pass_write_cli_guards());
  if (auto imported = proxies::import_proxy_file(arguments[2]); !imported)
    return fail("代理文件导入失败：" + imported.error());
  return cli::RunOutcome::Success;
}

Result<cli::RunOutcome> run_cli_check_all_proxies(const cli::Arguments&) {
  TRY(pass_write_cli_guards());
  auto summary = proxies::check_all_proxies();
  if (!summary) return fail("代理检测失败：" + summary.error());
  auto line = dump_json_compact(proxies::proxy_check_summary_to_json(*summary));
  if (!line) return fail("代理检测失败：" + line.error());
  *line += '\n';
  // Output that cannot be written counts as a failure, although the check itself has already run.
  if (auto printed = cli::write_cli_stdout(*line); !printed) return fail("代理检测失败：" + printed.error());
  return cli::RunOutcome::Success;
}

}  // namespace dovevid::app

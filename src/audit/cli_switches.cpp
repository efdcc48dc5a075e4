#include "audit/cli_switches.hpp"

#include "audit/audit_smoke.hpp"

namespace dovevid::audit {

Result<cli::RunOutcome> run_cli_audit_integrity_smoke_test(const cli::Arguments& arguments) {
  cli::CliCommonTestOptions options = TRY(cli::parse_cli_common_test_options(arguments));
  AuditIntegritySmokeReport report =
      options.data_dir ? TRY(run_audit_smoke(*options.data_dir)) : TRY(run_audit_smoke_in_data_dir());
  TRY(cli::publish_cli_report(options.output, audit_smoke_report_to_json(report)));
  return cli::RunOutcome::Success;
}

}  // namespace dovevid::audit

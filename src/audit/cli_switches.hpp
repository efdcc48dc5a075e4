#pragma once
// The audit log's command-line switch: its integrity self-test.
#include <array>

#include "cli/cli.hpp"

namespace dovevid::audit {

// --data-dir and --output are optional; without --data-dir the test runs in the account workspace root.
Result<cli::RunOutcome> run_cli_audit_integrity_smoke_test(const cli::Arguments& arguments);

inline constexpr std::array<cli::SwitchEntry, 1> kSwitches{{
    {"--audit-integrity-smoke-test", cli::ArgumentCount{}, "审计完整性冒烟验证失败：",
     &run_cli_audit_integrity_smoke_test},
}};

}  // namespace dovevid::audit

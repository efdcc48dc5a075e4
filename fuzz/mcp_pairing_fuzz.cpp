// The MCP pairing request: the bearer text of POST /mcp/pair through the real handler, in a private data
// folder whose local API access is on (so valid secrets reach the pending list, which a clock moved one
// second per input keeps short), and the approval the desktop sends through its record reader and the
// approval step. The first byte picks the reader.
#include <filesystem>
#include <system_error>

#include "api_access/policy.hpp"
#include "base/record_reader.hpp"
#include "cloud_account/account_workspace.hpp"
#include "fuzz_support.hpp"
#include "mcp_pairing/mcp_pairing.hpp"

using namespace dovevid;
using namespace dovevid::mcp_pairing;

namespace {

std::int64_t g_seconds = 1000000;
PairingInstant fake_clock() { return std::chrono::seconds(g_seconds); }

command::AppContext& app() {
  static command::AppContext* context = [] {
    fuzz::use_private_home();
    auto workspace = cloud_account::resolve_workspace_dir();
    if (!workspace) fuzz::broken("workspace");
    std::error_code error;
    std::filesystem::create_directories(*workspace, error);
    auto policy = fuzz::put_scratch_file(
        "api-access-policy.json",
        "{\"formatVersion\":1,\"enabled\":true,\"allowLegacyToken\":true,\"maxActiveSessions\":20,"
        "\"maxSessionMinutes\":60,\"updatedAt\":null}");
    std::filesystem::rename(policy, *workspace / std::string(api_access::kPolicyFileName), error);
    if (error) fuzz::broken("policy file");
    auto* made = new command::AppContext();
    made->state<McpPairingState>().clock = &fake_clock;
    return made;
  }();
  return *context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  command::AppContext& context = app();
  auto input = fuzz::selected_input(data, size);
  if (!input) return 0;
  const auto [selector, text] = *input;
  ++g_seconds;
  if (selector % 2 == 0) {
    McpPairReply reply = handle_mcp_pair_request(context, text);
    FUZZ_REQUIRE(reply.status == 200 || reply.status == 400 || reply.status == 429 || reply.status == 503);
    if (reply.status == 200) FUZZ_REQUIRE(text.size() == 64 && reply.body.contains("state"));
    return 0;
  }
  auto value = record::read_record_from_text(mcp_approval_type(), text);
  if (!value) return 0;
  McpApproval approval = mcp_approval_from_record(*value);
  (void)approve_mcp_pairing(context, context.state<McpPairingState>(), approval);
  return 0;
}

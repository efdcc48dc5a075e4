/*
 * Reads the arguments of the assignment, exit conflict and profile creation commands and passes
 * them to the functions that do the work. Two helpers hold the reading shared by preview and
 * commit, so both take ids and strategy in the same form. A read that fails returns through TRY
 * before any work function is called.
 */
#include "proxy_assignment/commands.hpp"

#include "proxy_assignment/from_proxies.hpp"
#include "proxy_assignment/operations.hpp"

namespace dovevid::proxy_assignment {

namespace {

// The expected count is not derived from this list; it travels as an argument of its own, so that
// the two can be compared.
Result<std::vector<std::string>> read_ids(const command::Args& args) {
  Json ids = TRY(args.read("ids", *record::array_of(record::text())));
  return ids.get<std::vector<std::string>>();
}

// The enumeration type has to come first, because strategy_from_normalized reports no error for a
// word it does not know.
Result<ProxyAssignmentStrategy> read_strategy(const command::Args& args) {
  return strategy_from_normalized(TRY(args.read("strategy", *proxy_assignment_strategy_type())));
}

}  // namespace

Result<Json> cmd_preview_proxy_assignments(const command::Args& args, command::AppContext& app) {
  auto ids = TRY(read_ids(args));
  std::string request_id = TRY(args.string("requestId"));
  std::uint64_t expected = TRY(args.u64("expectedTargetCount"));
  auto strategy = TRY(read_strategy(args));
  return preview_proxy_assignments(app, ids, request_id, expected, strategy);
}

Result<Json> cmd_commit_proxy_assignments(const command::Args& args, command::AppContext& app) {
  auto ids = TRY(read_ids(args));
  std::string request_id = TRY(args.string("requestId"));
  std::uint64_t expected = TRY(args.u64("expectedTargetCount"));
  // Commit takes the same arguments as preview plus this token, which stands for the plan the
  // caller was shown.
  std::string token = TRY(args.string("expectedPreviewToken"));
  auto strategy = TRY(read_strategy(args));
  return commit_proxy_assignments(app, ids, request_id, expected, token, strategy);
}

Result<Json> cmd_audit_proxy_exit_conflicts(const command::Args& args, command::AppContext& app) {
  std::string request_id = TRY(args.string("requestId"));
  return audit_proxy_exit_conflicts(app, request_id);
}

Result<Json> cmd_preview_profiles_from_proxies(const command::Args& args, command::AppContext& app) {
  std::string request_id = TRY(args.string("requestId"));
  std::uint64_t expected = TRY(args.u64("expectedProxyTotal"));
  return preview_profiles_from_proxies(app, request_id, expected);
}

Result<Json> cmd_commit_profiles_from_proxies(const command::Args& args, command::AppContext& app) {
  auto auth = authorization_from_normalized(TRY(args.read("authorization", *profile_from_proxy_authorization_type())));
  return commit_profiles_from_proxies(app, auth);
}

}  // namespace dovevid::proxy_assignment

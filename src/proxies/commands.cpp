/*
 * Turns page commands into calls on the proxy library: a handler reads typed arguments from the
 * request, runs a library operation and converts the result to JSON. TRY ends the handler at the
 * first failure and hands that failure back as the reply, so the library call is reached only when
 * the arguments read before it were valid. Handlers that change or check a stored record pass on
 * what the page last saw, such as the expected total, and compare nothing themselves.
 */
#include "proxies/commands.hpp"
#include "proxies/availability.hpp"

#include "cloud_account/account_workspace.hpp"
#include "proxies/credential_recovery.hpp"
#include "proxies/proxy_credentials.hpp"
#include "proxies/proxy_import.hpp"
#include "proxies/proxy_library.hpp"
#include "proxies/stored_check.hpp"

namespace dovevid::proxies {
namespace {

// The import text may carry passwords: the command's own copy is wiped whatever the outcome.
struct ImportText {
  std::string text;
  // Being in the destructor, the wipe also covers the early returns that TRY makes once the text
  // is held, for instance when "provider" or "proxyMode" cannot be read.
  ~ImportText() { wipe_string(text); }
};

}  // namespace

Result<Json> cmd_list_proxies(const command::Args&, command::AppContext&) {
  auto workspace = TRY(cloud_account::resolve_workspace_dir());
  return list_proxies(workspace);
}

Result<Json> cmd_preview_proxy_import(const command::Args& args, command::AppContext& app) {
  ImportText content{TRY(args.string("content"))};
  auto provider = TRY(args.optional_string("provider"));
  auto mode = TRY(args.optional_string("proxyMode"));
  return proxy_import_preview_to_json(TRY(preview_proxy_import(app, content.text, provider, mode)));
}

Result<Json> cmd_commit_proxy_import(const command::Args& args, command::AppContext& app) {
  ImportText content{TRY(args.string("content"))};
  auto provider = TRY(args.optional_string("provider"));
  auto mode = TRY(args.optional_string("proxyMode"));
  Json expected_value = TRY(args.value("expected"));
  // The preview shown earlier comes back from the page and is decoded before the commit starts. A
  // malformed one is reported as a bad "expected" argument, and commit_proxy_import is not
  // reached.
  ProxyImportPreview expected = TRY(
      proxy_import_preview_from_json(expected_value, command::invalid_argument_message(args.command(), "expected")));
  return proxy_import_result_to_json(TRY(commit_proxy_import(app, content.text, provider, mode, expected)));
}

Result<Json> cmd_update_proxy_metadata(const command::Args& args, command::AppContext& app) {
  std::string id = TRY(args.string("id"));
  Json input_value = TRY(args.value("input"));
  auto input = proxy_metadata_input_from_json(input_value);
  // TRY would pass on the decoder's text alone, so the failure is handled by hand here: the reply
  // names the argument first and then gives the decoder's reason.
  if (!input) return fail(command::invalid_argument_message(args.command(), "input") + "：" + input.error());
  std::uint64_t total = TRY(args.u64("expectedProxyTotal"));
  return proxy_store_write_receipt_to_json(TRY(update_proxy_metadata(app, id, *input, total)));
}

Result<Json> cmd_delete_proxy_record(const command::Args& args, command::AppContext& app) {
  std::string id = TRY(args.string("id"));
  std::string expected_updated_at = TRY(args.string("expectedUpdatedAt"));
  std::uint64_t total = TRY(args.u64("expectedProxyTotal"));
  return proxy_store_write_receipt_to_json(TRY(delete_proxy_record(app, id, expected_updated_at, total)));
}

Result<Json> cmd_get_proxy_governance_report(const command::Args&, command::AppContext&) {
  auto workspace = TRY(cloud_account::resolve_workspace_dir());
  return proxy_governance_report_to_json(TRY(build_proxy_governance_report(workspace)));
}

Result<Json> cmd_acknowledge_proxy_config_recovery(const command::Args& args, command::AppContext& app) {
  std::string confirmation = TRY(args.string("confirmation"));
  return Json(TRY(acknowledge_proxy_config_recovery(app, confirmation)));
}

Result<Json> cmd_acknowledge_proxy_credential_recovery(const command::Args& args, command::AppContext& app) {
  std::string confirmation = TRY(args.string("confirmation"));
  // The bare JSON boolean is true when a marker was removed and false when there was none. A wrong
  // confirmation or credentials still outstanding come back as a failure, not as false.
  return Json(TRY(acknowledge_proxy_credential_recovery(app, confirmation)));
}

Result<Json> cmd_retry_orphan_proxy_credentials(const command::Args&, command::AppContext& app) {
  return orphan_cleanup_summary_to_json(TRY(retry_orphan_proxy_credentials(app)));
}

Result<Json> cmd_check_proxy_record(const command::Args& args, command::AppContext& app) {
  std::string id = TRY(args.string("id"));
  std::string expected_updated_at = TRY(args.string("expectedUpdatedAt"));
  std::uint64_t total = TRY(args.u64("expectedProxyTotal"));
  return check_proxy_record(app, id, expected_updated_at, total);
}

Result<Json> cmd_check_proxy(const command::Args& args, command::AppContext& app) {
  Json draft_value = TRY(args.value("draft"));
  // The decoder takes a payload object rather than the bare draft, so the argument is put back
  // under its own name before the call.
  Json payload = Json::object();
  payload["draft"] = std::move(draft_value);
  auto draft = TRY(profiles::decode_profile_draft_argument(args.command(), payload));
  auto id = TRY(args.optional_string("id"));
  std::string request_id = TRY(args.string("requestId"));
  // The reply is held in a local so that the wipe below can run after the check has used the
  // password and before the handler returns, for a failed check as well as a successful one.
  auto reply = check_proxy(app, draft, id, request_id);
  wipe_string(draft.proxyPassword);
  return reply;
}

Result<Json> cmd_confirm_proxy_exit_ip_change(const command::Args& args, command::AppContext& app) {
  std::string id = TRY(args.string("id"));
  std::string expected_updated_at = TRY(args.string("expectedUpdatedAt"));
  std::uint64_t total = TRY(args.u64("expectedProxyTotal"));
  std::string confirmation = TRY(args.string("confirmation"));
  return proxy_store_write_receipt_to_json(
      TRY(confirm_proxy_exit_ip_change(app, id, expected_updated_at, total, confirmation)));
}

}  // namespace dovevid::proxies

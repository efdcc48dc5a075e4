/*
 * Turns calls from the page into calls on the access-control functions and their results into
 * JSON. A handler reads its arguments first, then resolves the workspace where the call needs one,
 * and leaves through TRY at the first failure. The session state is the one AccessControlState
 * held by the app context, so an unlock in one call is seen by the next.
 */
#include "access_control/commands.hpp"

#include "base/record_reader.hpp"

#include "access_control/access_control.hpp"
#include "access_control/policy_changes.hpp"
#include "cloud_account/account_workspace.hpp"

namespace dovevid::access_control {
namespace {

// Built once, on first use, and shared by all later calls. The u16 type makes the reader refuse
// 70000 before any policy rule is looked at; the narrower range of minutes is checked later, with
// the policy.
const record::TypeRef& access_policy_input_type() {
  static const record::TypeRef type = [] {
    auto spec = std::make_shared<record::RecordSpec>();
    spec->name = "AccessPolicyInput";
    spec->fields = {record::required("enabled", record::boolean()), record::required("defaultRole", record::text()),
                    record::required("sessionTimeoutMinutes", record::u16())};
    return record::record(spec);
  }();
  return type;
}

// Two steps: the reader checks the shape of the JSON, then the conversion makes the struct, with a
// message naming the command and argument should it fail.
Result<AccessPolicyInput> read_input(const command::Args& args) {
  Json value = TRY(args.read("input", *access_policy_input_type()));
  return access_policy_input_from_json(value, command::invalid_argument_message(args.command(), "input"));
}

// Builds the status afresh from the workspace and the current session, so a reply after locking
// shows the new state.
Result<Json> status_reply(command::AppContext& app) {
  auto root = TRY(cloud_account::resolve_workspace_dir());
  AccessControlStatus status = TRY(build_access_control_status(root, app.state<AccessControlState>()));
  return access_control_status_to_json(status);
}

}  // namespace

Result<Json> cmd_get_access_control_status(const command::Args&, command::AppContext& app) {
  return status_reply(app);
}

Result<Json> cmd_preview_access_policy(const command::Args& args, command::AppContext& app) {
  AccessPolicyInput input = TRY(read_input(args));
  auto root = TRY(cloud_account::resolve_workspace_dir());
  AccessPolicyPreview preview = TRY(build_access_policy_preview(app, root, app.state<AccessControlState>(), input));
  return access_policy_preview_to_json(preview);
}

Result<Json> cmd_commit_access_policy(const command::Args& args, command::AppContext& app) {
  AccessPolicyInput input = TRY(read_input(args));
  // Only in secret memory from here to the hash; the call's own copy is wiped when the call ends.
  std::optional<crypto::SecretText> passphrase = TRY(args.optional_secret_text("adminPassphrase"));
  std::string expected_token = TRY(args.string("expectedToken"));
  // Only a view into passphrase, which must therefore outlive the commit. It stays empty when the
  // page sent none, and the commit treats that differently from an empty passphrase.
  std::optional<std::string_view> given;
  if (passphrase) given = passphrase->view();
  AccessControlStatus status = TRY(commit_access_policy(app, input, given, expected_token));
  return access_control_status_to_json(status);
}

Result<Json> cmd_acknowledge_access_policy_recovery(const command::Args& args, command::AppContext& app) {
  std::string confirmation = TRY(args.string("confirmation"));
  bool removed = TRY(acknowledge_access_policy_recovery(app, confirmation));
  return Json(removed);
}

Result<Json> cmd_unlock_administrator(const command::Args& args, command::AppContext& app) {
  crypto::SecretText passphrase = TRY(args.secret_text("passphrase"));
  auto root = TRY(cloud_account::resolve_workspace_dir());
  AccessControlStatus status = TRY(unlock_administrator(root, app.state<AccessControlState>(), passphrase.view()));
  return access_control_status_to_json(status);
}

Result<Json> cmd_lock_access_control(const command::Args&, command::AppContext& app) {
  // Locking comes first; if it fails, no status is sent that could look like success.
  TRY(lock_access_control(app.state<AccessControlState>()));
  return status_reply(app);
}

}  // namespace dovevid::access_control

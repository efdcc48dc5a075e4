/*
 * Connects the page commands to the recovered-proxy workflows. Each handler reads its typed
 * arguments, builds an authorization struct where the command needs one, and hands them with the
 * app's RuntimeState to a body function. TRY returns the first failure to the caller, so a body
 * runs only after its arguments have been read. The handlers form preview and commit pairs, and
 * only the commits take an authorization. The handlers hold no state and do no permission check,
 * locking or token comparison themselves.
 */
#include "profiles/recovered_proxy/commands.hpp"

#include "base/record_reader.hpp"
#include "profiles/recovered_proxy/batch_restart.hpp"
#include "profiles/recovered_proxy/legacy_review.hpp"
#include "profiles/recovered_proxy/restart.hpp"
#include "profiles/recovered_proxy/stop_workflow.hpp"

namespace dovevid::profiles::recovered_proxy {

Result<Json> cmd_preview_recovered_proxy_stop(const command::Args& args, command::AppContext& app) {
  const std::string id = TRY(args.string("id"));
  return preview_recovered_proxy_stop_body(app, app.state<RuntimeState>(), id);
}

Result<Json> cmd_commit_recovered_proxy_stop(const command::Args& args, command::AppContext& app) {
  const std::string id = TRY(args.string("id"));
  // Read strictly before the body runs: an unknown, duplicate or missing key ends the call here.
  const Json value = TRY(args.read("authorization", *recovered_proxy_stop_authorization_type()));
  // Two steps: args.read yields JSON that fits the record type, then this reader copies it into
  // the struct the body takes.
  const RecoveredProxyStopAuthorization authorization = TRY(read_recovered_proxy_stop_authorization(value));
  return commit_recovered_proxy_stop_body(app, app.state<RuntimeState>(), id, authorization);
}

Result<Json> cmd_preview_recovered_proxy_restart(const command::Args& args, command::AppContext& app) {
  const std::string id = TRY(args.string("id"));
  return preview_recovered_proxy_restart_body(app, app.state<RuntimeState>(), id);
}

Result<Json> cmd_commit_recovered_proxy_restart(const command::Args& args, command::AppContext& app) {
  const std::string id = TRY(args.string("id"));
  const Json value = TRY(args.read("authorization", *recovered_proxy_restart_authorization_type()));
  // Restart shares the stop's authorization struct but has its own record type, so the type is
  // passed again to tell the reader which record it is reading.
  const RecoveredProxyStopAuthorization authorization =
      TRY(read_single_profile_authorization(recovered_proxy_restart_authorization_type(), value));
  return commit_recovered_proxy_restart_body(app, app.state<RuntimeState>(), id, authorization);
}

Result<Json> cmd_preview_recovered_proxy_restart_batch(const command::Args& args, command::AppContext& app) {
  // The list has been read as an array of text before get runs, so the conversion to strings meets
  // no other element type. This handler does not itself look at the number of ids or at repeats.
  auto ids = TRY(args.read("ids", *record::array_of(record::text()))).get<std::vector<std::string>>();
  return preview_recovered_proxy_restart_batch_body(app, app.state<RuntimeState>(), ids);
}

// Unlike the single-profile commits this reads no separate id: the authorization is the sole
// argument, so it has to carry whatever names the batch.
Result<Json> cmd_commit_recovered_proxy_restart_batch(const command::Args& args, command::AppContext& app) {
  const Json value = TRY(args.read("authorization", *recovered_proxy_restart_batch_authorization_type()));
  const auto authorization = TRY(read_recovered_proxy_restart_batch_authorization(value));
  return commit_recovered_proxy_restart_batch_body(app, app.state<RuntimeState>(), authorization);
}

Result<Json> cmd_preview_interrupted_recovered_proxy_restart_batch(const command::Args& args, command::AppContext& app) {
  // A resumption is found by the task id of the interrupted batch, not by a list of profile ids.
  const std::string task_id = TRY(args.string("taskId"));
  return preview_interrupted_recovered_proxy_restart_batch_body(app, app.state<RuntimeState>(), task_id);
}

Result<Json> cmd_commit_interrupted_recovered_proxy_restart_batch(const command::Args& args, command::AppContext& app) {
  const Json value = TRY(args.read("authorization", *recovered_proxy_restart_batch_resume_authorization_type()));
  const auto authorization = TRY(read_recovered_proxy_restart_batch_resume_authorization(value));
  return commit_interrupted_recovered_proxy_restart_batch_body(app, app.state<RuntimeState>(), authorization);
}

Result<Json> cmd_preview_recovered_proxy_stop_legacy_review(const command::Args& args, command::AppContext& app) {
  const std::string id = TRY(args.string("id"));
  return preview_recovered_proxy_stop_legacy_review_body(app, app.state<RuntimeState>(), id);
}

Result<Json> cmd_commit_recovered_proxy_stop_legacy_review(const command::Args& args, command::AppContext& app) {
  const std::string id = TRY(args.string("id"));
  const Json value = TRY(args.read("authorization", *legacy_stop_review_authorization_type()));
  // The legacy reader fills the same struct as a stop, so the number of evidence sets arrives in
  // expectedProcessTreeCount and the review token in expectedPreviewToken.
  const RecoveredProxyStopAuthorization authorization = TRY(read_legacy_stop_review_authorization(value));
  return commit_recovered_proxy_stop_legacy_review_body(app, app.state<RuntimeState>(), id, authorization);
}

}  // namespace dovevid::profiles::recovered_proxy

/*
 * Turns page arguments into typed window-layout input, hands it to the preview or commit code and
 * returns the result as JSON; the first argument that cannot be read ends the command with its
 * error.
 */
#include "window_layout/commands.hpp"

#include "base/record_reader.hpp"
#include "window_layout/commit.hpp"
#include "window_layout/layout.hpp"

namespace dovevid::window_layout {

Result<Json> cmd_preview_window_layout(const command::Args& args, command::AppContext& app) {
  WindowLayoutRequest request;
  request.requestId = TRY(args.string("requestId"));
  request.requestedIds = TRY(args.read("requestedIds", *record::array_of(record::text()))).get<std::vector<std::string>>();
  request.layoutMode = TRY(args.string("layoutMode"));
  request.gap = TRY(args.read("gap", *record::u32())).get<std::uint32_t>();
  request.monitorId = TRY(args.optional_string("monitorId"));
  return to_json(TRY(preview_window_layout(app, request)));
}

Result<Json> cmd_commit_window_layout(const command::Args& args, command::AppContext& app) {
  Json value = TRY(args.value("authorization"));
  // The command name goes along so that an error inside the authorization names the command that
  // was called.
  auto authorization = TRY(read_commit_authorization(value, args.command()));
  return to_json(TRY(commit_window_layout(app, authorization)));
}

}  // namespace dovevid::window_layout

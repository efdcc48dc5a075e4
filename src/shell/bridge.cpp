#include "shell/bridge.hpp"

#include "app/dispatcher.hpp"
#include "base/wipe.hpp"
#include "command/command.hpp"
#include "shell/shell.hpp"

namespace dovevid::shell {

namespace {
// A page call is small; anything larger is not a call of ours.
constexpr StrictJsonLimits kCallLimits{.max_bytes = 8 * 1024 * 1024, .max_depth = 64};
}  // namespace

Result<PageCall> read_page_call(std::string_view message_json) {
  auto parsed = parse_json_strict(message_json, app::command_not_found_message(""), kCallLimits);
  if (!parsed) return fail(std::move(parsed).error());
  Json& message = *parsed;
  // The arguments may carry secrets: they are moved into the call, never copied, and whatever else the
  // message held is wiped before it is freed.
  struct WipeRest {
    Json& message;
    ~WipeRest() { wipe_json_strings(message); }
  } wipe_rest{message};
  if (!message.is_object()) return fail(app::command_not_found_message(""));
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return fail(app::command_not_found_message(""));
  PageCall call;
  call.name = cmd->get<std::string>();
  auto args = message.find("args");
  // Arguments that are not an object still go on: the gate answers first (before start-up is ready its
  // message is given and they are never read), then the dispatcher refuses them.
  if (args != message.end() && !args->is_null()) call.args = std::move(*args);
  return call;
}

std::string page_reply_json(bool ok, const Json& payload) {
  Json reply = Json::object();
  reply["ok"] = ok;
  if (ok) {
    reply["value"] = payload;
  } else if (payload.is_string()) {
    reply["error"] = payload;
  } else {
    auto text = dump_json_compact(payload);
    reply["error"] = text ? *text : text.error();
  }
  auto text = dump_json_compact(reply);
  // The reply held a copy of the payload, which may carry a one-time secret.
  wipe_json_strings(reply);
  if (text) return std::move(*text);
  Json refused = Json::object();
  refused["ok"] = false;
  refused["error"] = text.error();
  auto fallback = dump_json_compact(refused);
  return fallback ? *fallback : std::string(R"({"ok":false,"error":""})");
}

Result<std::string> page_event_script(std::string_view name, const Json& payload) {
  auto name_text = TRY(dump_json_compact(Json(std::string(name))));
  auto payload_text = TRY(dump_json_compact(payload));
  return "(function(){var f=window.__dovevidEmit;if(typeof f==='function')f(" + name_text + "," + payload_text +
         ");})();";
}

bool is_own_page_uri(std::string_view uri) {
  return uri.starts_with(std::string(kOrigin) + "/");
}

}  // namespace dovevid::shell

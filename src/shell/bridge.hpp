#pragma once
// The text side of the page bridge: reading a page's call, writing its answer, writing an event for the page.
// No GTK here, so it is tested on its own.
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dovevid::shell {

struct PageCall {
  std::string name;
  Json args = Json::object();
};

// A page posts {cmd, args}: cmd a string, args an object (absent or null means no arguments). A message that is
// not such a call is answered with the returned message; `args` of another type is passed on for the gate and
// the dispatcher to answer.
Result<PageCall> read_page_call(std::string_view message_json);

// {"ok":true,"value":…} or {"ok":false,"error":"…"}. A not-ok payload that is not a string is written as its
// JSON text. A value that cannot be encoded (invalid UTF-8) becomes a not-ok answer with the encoder's message.
std::string page_reply_json(bool ok, const Json& payload);

// The script that hands an event to the page's listener, or nothing when the payload cannot be encoded. Names
// and payloads travel as JSON literals, so no text can break out of the call.
Result<std::string> page_event_script(std::string_view name, const Json& payload);

// True for a document of the program's own origin, "dovevid://app/…".
bool is_own_page_uri(std::string_view uri);

}  // namespace dovevid::shell

// The argument readers of the six preset commands, on one page argument object: `id`, `input` and the
// expected list of each kind. A value that reads writes back as JSON that reads equal.
#include "base/json.hpp"
#include "command/command.hpp"
#include "fuzz_support.hpp"
#include "presets/records.hpp"

using namespace dovevid;
using namespace dovevid::presets;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto args = parse_json_strict(fuzz::input_text(data, size), "x");
  if (!args) return 0;
  command::Args a("upsert_saved_view", *args);
  (void)a.optional_string("id");
  (void)a.string("id");
  if (auto input = a.read("input", *saved_view_input_type())) (void)saved_view_input_from_record(*input);
  if (auto input = a.read("input", *profile_template_input_type())) (void)profile_template_input_from_record(*input);
  if (auto raw = a.value("expectedViews")) {
    if (auto views = read_saved_view_list(*raw)) {
      auto again = read_saved_view_list(saved_view_list_json(*views));
      FUZZ_REQUIRE(again.has_value() && *again == *views);
    }
  }
  if (auto raw = a.value("expectedTemplates")) {
    if (auto items = read_profile_template_list(*raw)) {
      auto again = read_profile_template_list(profile_template_list_json(*items));
      FUZZ_REQUIRE(again.has_value() && *again == *items);
    }
  }
  return 0;
}

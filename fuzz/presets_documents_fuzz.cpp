// Both preset store documents through their real bounded readers: "saved-views.json" in every layout it has
// had, and "profile-templates.json". An accepted document writes back, and what it writes reads back equal
// (an older layout comes back as the current one with the same views).
#include "fuzz_support.hpp"
#include "presets/template_store.hpp"
#include "presets/view_store.hpp"

using namespace dovevid;
using namespace dovevid::presets;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::input_text(data, size);
  const auto& folder = fuzz::scratch_folder();
  fuzz::put_scratch_file(std::string(kSavedViewsFileName), text);
  if (auto views = load_saved_views(folder)) {
    auto written = serialize_view_store_indented(*views);
    FUZZ_REQUIRE(written.has_value());
    auto again = parse_saved_view_document(*written);
    FUZZ_REQUIRE(again.has_value());
    FUZZ_REQUIRE(*again == *views);
  }
  fuzz::put_scratch_file(std::string(kTemplatesFileName), text);
  if (auto items = load_profile_templates(folder)) {
    auto written = serialize_template_store(*items);
    FUZZ_REQUIRE(written.has_value());
    auto again = parse_template_document(*written);
    FUZZ_REQUIRE(again.has_value());
    FUZZ_REQUIRE(*again == *items);
  }
  return 0;
}

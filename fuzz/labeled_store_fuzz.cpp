// The store engine's read and start-up repair over arbitrary files: the input is cut at "\0\0" into the main
// copy, the last-good copy and the commit intent (a part left out is a file that does not exist). Whatever the
// files hold, the repair gives a receipt or a message; when it goes on, both copies hold the canonical bytes of
// the document it goes on with (or neither exists), no intent is left, and the run-time read agrees.
#include <filesystem>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "storage/labeled_store.hpp"
#include "storage/sample_store.hpp"

using namespace dovevid;
using namespace dovevid::storage;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::input_text(data, size);
  if (text.empty()) return 0;
  // The first byte picks the store's decision for damage without a sound copy.
  const bool start_empty = (text[0] & 1) != 0;
  text.remove_prefix(1);
  std::optional<std::string_view> parts[3];
  for (auto& part : parts) {
    if (text.empty()) break;
    auto cut = text.find(std::string_view("\0\0", 2));
    part = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 2);
  }
  static const StoreDeclaration keep = sample::sample_declaration(DamagedAloneRule::KeepAndStop);
  static const StoreDeclaration empty = sample::sample_declaration(DamagedAloneRule::QuarantineAndStartEmpty);
  const StoreDeclaration& store = start_empty ? empty : keep;

  const fs::path dir = fuzz::scratch_folder() / "store";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  const fs::path names[3] = {store.main_path(dir), store.copy_path(dir), store.intent_path(dir)};
  for (int i = 0; i < 3; ++i)
    if (parts[i]) fuzz::put_scratch_file((fs::path("store") / names[i].filename()).string(), *parts[i]);

  // The reads alone never fail for a plain file within the limit.
  for (int i = 0; i < 2; ++i) FUZZ_REQUIRE(read_store_copy(store, names[i]).state != CopyState::Unreadable);
  FUZZ_REQUIRE(read_commit_intent(store, dir).state != IntentState::Unreadable);

  auto repaired = repair_store_at_startup(store, dir);
  if (!repaired || repaired->stopped) return 0;
  FUZZ_REQUIRE(!fs::exists(names[2]));
  auto loaded = load_store(store, dir);
  FUZZ_REQUIRE(loaded.has_value());
  if (!repaired->document) {
    FUZZ_REQUIRE(!fs::exists(names[0]) && !fs::exists(names[1]));
    FUZZ_REQUIRE(!loaded->document);
    return 0;
  }
  auto canonical = store.codec.render(*repaired->document);
  FUZZ_REQUIRE(canonical.has_value());
  FUZZ_REQUIRE(loaded->main.sound() && loaded->copy.sound());
  FUZZ_REQUIRE(loaded->main.bytes == (*canonical)->bytes && loaded->copy.bytes == (*canonical)->bytes);
  FUZZ_REQUIRE(sample::notes_of(*loaded->document) == sample::notes_of(*repaired->document));
  return 0;
}

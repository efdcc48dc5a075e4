// A tiny command for the engine's crash test: commits or repairs the sample store in a folder, one call per
// process, so that a test can kill a commit at any step and start again.
//   labeled_store_tool commit DIR NOTE...   the notes become the store's document
//   labeled_store_tool repair DIR           the start-up repair; prints its receipt and the document as JSON
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "storage/labeled_store.hpp"
#include "storage/sample_store.hpp"

using namespace dovevid;
using namespace dovevid::storage;

namespace {

int say(const std::string& line, int code) {
  std::fputs((line + "\n").c_str(), stdout);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return say("usage: labeled_store_tool commit|repair DIR [NOTE...]", 2);
  const std::string verb = argv[1];
  const std::filesystem::path dir = argv[2];
  const StoreDeclaration store = sample::sample_declaration();
  auto writer = acquire_store_writer(store, dir);
  if (!writer) return say(writer.error(), 1);
  if (verb == "commit") {
    sample::Notes notes;
    for (int i = 3; i < argc; ++i) notes.notes.emplace_back(argv[i]);
    auto committed = commit_store(store, dir, sample::rendering_of(notes));
    return committed ? say("ok", 0) : say(committed.error(), 1);
  }
  if (verb == "repair") {
    auto repaired = repair_store_at_startup(store, dir);
    if (!repaired) return say(repaired.error(), 1);
    const RepairReceipt& r = repaired->receipt;
    Json j = Json::object();
    j["commitRecoveries"] = r.commit_recoveries;
    j["restored"] = r.restored;
    j["rebuiltCopies"] = r.rebuilt_copies;
    j["preservedDamage"] = r.preserved_damage;
    j["divergent"] = r.divergent;
    j["unverifiable"] = r.unverifiable;
    j["stopped"] = repaired->stopped;
    j["notes"] = repaired->document ? Json(sample::notes_of(*repaired->document).notes) : Json(nullptr);
    return say(j.dump(), 0);
  }
  return say("unknown verb " + verb, 2);
}

/*
 * Parses, converts and renders a JSON list of notes, and describes that format to a store engine
 * as a StoreDeclaration. The codec's parse tries the current layout first and the older one
 * second, and flags a document that came from the older. Documents travel as CopyDocument and
 * notes_of casts them back, so render and same work on objects that parse, or other code using
 * ParsedNotes, has made. Reading and rendering share one limit on the number of notes.
 */
#pragma once
// A small declared store for the engine's own tests, its test tool, its fuzz target and its benchmark: a list
// of notes, `{"formatVersion": 1, "notes": [...]}`, with an older layout `{"formatVersion": 0, "entries": [...]}`
// that reads as converted. Nothing of the application uses it.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/record_reader.hpp"
#include "storage/labeled_store.hpp"

namespace dovevid::storage::sample {

struct Notes {
  std::vector<std::string> notes;
  bool operator==(const Notes&) const = default;
};

// Inclusive and checked on both sides: 4096 notes can be read and rendered, 4097 are refused by
// both.
inline constexpr std::size_t kMaxNotes = 4096;

inline Result<Notes> parse_notes(std::string_view bytes) {
  namespace r = dovevid::record;
  // Built on the first call and reused afterwards; the language makes this initialisation happen
  // once even with several threads.
  static const r::TypeRef current = [] {
    auto spec = std::make_shared<r::RecordSpec>();
    spec->name = "SampleNotes";
    spec->fields = {r::required("formatVersion", r::u8()), r::required("notes", r::array_of(r::text()))};
    return r::record(spec);
  }();
  Json v = TRY(r::read_record_from_text(current, bytes));
  // The record type fixes only the kind of number, so a document with "notes" and version 0 gets
  // this far and is refused here.
  if (v["formatVersion"].get<int>() != 1) return fail("sample notes: unknown formatVersion");
  Notes out;
  for (const auto& n : v["notes"]) out.notes.push_back(n.get<std::string>());
  if (out.notes.size() > kMaxNotes) return fail("sample notes: too many");
  return out;
}

struct ParsedNotes final : CopyDocument {
  Notes value;
};

inline Result<std::string> render_notes(const Notes& notes) {
  if (notes.notes.size() > kMaxNotes) return fail("sample notes: too many");
  Json j = Json::object();
  j["formatVersion"] = 1;
  j["notes"] = notes.notes;
  return dump_json_pretty(j);
}

// The cast is not checked at run time: doc must really be a ParsedNotes.
inline const Notes& notes_of(const CopyDocument& doc) { return static_cast<const ParsedNotes&>(doc).value; }

// The declaration, with the decisions a test may vary.
inline StoreDeclaration sample_declaration(DamagedAloneRule damaged_alone = DamagedAloneRule::KeepAndStop,
                                           MissingMainRule missing_main = MissingMainRule::RestoreFromCopy,
                                           FutureIntentRule future_intent = FutureIntentRule::SettleByDigests) {
  StoreDeclaration d;
  d.main_name = "sample-notes.json";
  d.copy_name = "sample-notes.last-good.json";
  d.intent_name = "sample-notes.commit-intent.json";
  d.writer_key_name = "sample-notes.writer";
  d.main_quarantine = "sample-notes.invalid-{timestamp}-{uuid}.json";
  d.copy_quarantine = "sample-notes.last-good.corrupt-{uuid}.json";
  d.max_bytes = 1 << 20;
  d.oldest_intent_version = "11.0.0";
  d.codec.parse = [](std::string_view bytes) -> std::shared_ptr<const CopyDocument> {
    auto doc = std::make_shared<ParsedNotes>();
    // Whatever the reason for the failure, the older layout is tried next; doc is still empty
    // then, because it is filled only on success.
    if (auto current = parse_notes(bytes)) {
      doc->value = std::move(*current);
      return doc;
    }
    // The older layout: the same notes under another name.
    namespace r = dovevid::record;
    static const r::TypeRef older = [] {
      auto spec = std::make_shared<r::RecordSpec>();
      spec->name = "SampleNotesV0";
      spec->fields = {r::required("formatVersion", r::u8()), r::required("entries", r::array_of(r::text()))};
      return r::record(spec);
    }();
    auto v = r::read_record_from_text(older, bytes);
    // A null result stands for every failure of both layouts, so the reason does not reach the
    // caller.
    if (!v || (*v)["formatVersion"].get<int>() != 0 || (*v)["entries"].size() > kMaxNotes) return nullptr;
    for (const auto& n : (*v)["entries"]) doc->value.notes.push_back(n.get<std::string>());
    doc->converted = true;
    return doc;
  };
  d.codec.render = [](const CopyDocument& doc) -> Result<std::shared_ptr<const Rendering>> {
    auto out = std::make_shared<Rendering>();
    // The digest below is taken over exactly these bytes, so the two must be set together.
    out->bytes = TRY(render_notes(notes_of(doc)));
    out->sha256 = sha256_of_bytes(out->bytes);
    return std::shared_ptr<const Rendering>(std::move(out));
  };
  // Compares the notes alone: a converted document equals a current one with the same list.
  d.codec.same = [](const CopyDocument& a, const CopyDocument& b) { return notes_of(a) == notes_of(b); };
  d.texts = StoreTexts::labelled("示例笔记", "SAMPLE_NOTES_WRITER_ACTIVE: 示例笔记已有活动写入者");
  d.damaged_alone = damaged_alone;
  d.missing_main_at_startup = missing_main;
  d.future_intent = future_intent;
  return d;
}

inline Rendering rendering_of(const Notes& notes) {
  Rendering r;
  // The result is dereferenced without a check, so notes must hold no more than kMaxNotes entries.
  r.bytes = *render_notes(notes);
  r.sha256 = sha256_of_bytes(r.bytes);
  return r;
}

}  // namespace dovevid::storage::sample

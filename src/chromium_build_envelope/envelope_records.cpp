/*
 * Converts the envelope records to JSON and back, and builds and checks the clear-text header
 * against an encryption intent. Each record type has one visit template that names its fields in
 * order, and FieldList, the two writers and Assigner are visitors run over it, so the key names,
 * the written order and the read order come from a single list. Writing runs visit with
 * CompactWriter or IndentedWriter. Reading goes from a scan for minus signs through the strict
 * JSON reader and record_values to Assigner, which relies on the checks made before it. The file
 * functions at the end join these codecs to the build records' reader and writer.
 */
#include "chromium_build_envelope/envelope_records.hpp"

#include <limits>
#include <optional>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "chromium_build/record_io.hpp"
#include "chromium_build/records.hpp"
#include "chromium_build_envelope/envelope_crypto.hpp"
#include "config/app_config.hpp"

namespace dovevid::chromium_build_envelope {

namespace {

// The JSON shape a field must have when it is read; fits turns each kind into a test. Every
// visitor has one method per kind, so a new kind needs a method in FieldList, CompactWriter,
// IndentedWriter and Assigner as well as a case in fits.
enum class Kind { Byte, U32, Count, Text, Flag, Entries };

// A visitor that notes names and kinds and ignores the values, so it can be run over an empty
// record. The names are kept as views, which is sound only because visit passes string literals.
struct FieldList {
  std::vector<std::pair<std::string_view, Kind>> fields;
  void byte(std::string_view k, std::uint8_t&) { fields.emplace_back(k, Kind::Byte); }
  void u32(std::string_view k, std::uint32_t&) { fields.emplace_back(k, Kind::U32); }
  void count(std::string_view k, std::uint64_t&) { fields.emplace_back(k, Kind::Count); }
  void text(std::string_view k, std::string&) { fields.emplace_back(k, Kind::Text); }
  void flag(std::string_view k, bool&) { fields.emplace_back(k, Kind::Flag); }
  void entries(std::string_view k, std::vector<EnvelopeManifestEntry>&) { fields.emplace_back(k, Kind::Entries); }
};

// The order of the calls is part of the format: it sets the order of keys in the written text and
// the position of each value in the array form. Moving a line changes the bytes, and with them any
// digest taken over those bytes. Adding a line makes records written before it unreadable, since
// record_values refuses a record that lacks a listed key. The same holds for the other visit
// templates.
template <class V>
void visit(EnvelopeHeader& r, V& v) {
  v.byte("formatVersion", r.format_version);
  v.text("appVersion", r.app_version);
  v.text("createdAt", r.created_at);
  v.text("policyRevision", r.policy_revision);
  v.text("envelopeFormat", r.envelope_format);
  v.text("expectedRevision", r.expected_revision);
  v.text("inputTreeSha256", r.input_tree_sha256);
  v.text("outputTreeSha256", r.output_tree_sha256);
  v.text("buildReceiptSha256", r.build_receipt_sha256);
  v.text("finalizationReceiptSha256", r.finalization_receipt_sha256);
  v.text("sourceCompletionReceiptSha256", r.source_completion_receipt_sha256);
  v.text("transferCompletionReceiptSha256", r.transfer_completion_receipt_sha256);
  v.count("payloadEntryCount", r.payload_entry_count);
  v.count("payloadBytes", r.payload_bytes);
  v.text("manifestSha256", r.manifest_sha256);
  v.count("manifestBytes", r.manifest_bytes);
  v.count("plaintextBytes", r.plaintext_bytes);
  v.text("keyDerivation", r.key_derivation);
  v.text("salt", r.salt);
  v.u32("keyDerivationMemoryKib", r.key_derivation_memory_kib);
  v.u32("keyDerivationIterations", r.key_derivation_iterations);
  v.u32("keyDerivationLanes", r.key_derivation_lanes);
  v.text("cipher", r.cipher);
  v.text("noncePrefix", r.nonce_prefix);
  v.count("chunkBytes", r.chunk_bytes);
  v.count("encryptedChunkCount", r.encrypted_chunk_count);
  v.flag("privateInputsOmitted", r.private_inputs_omitted);
}

// Four fields, so the array form of an entry is path, kind, bytes, sha256 in that order, for
// instance ["a/b","file",3,"..."].
template <class V>
void visit(EnvelopeManifestEntry& r, V& v) {
  v.text("path", r.path);
  v.text("kind", r.kind);
  v.count("bytes", r.bytes);
  v.text("sha256", r.sha256);
}

// The one record with a nested list. Its entries are written and read by a second visitor of the
// same type, run over the visit for EnvelopeManifestEntry.
template <class V>
void visit(EnvelopeManifest& r, V& v) {
  v.byte("formatVersion", r.format_version);
  v.text("appVersion", r.app_version);
  v.text("createdAt", r.created_at);
  v.text("policyRevision", r.policy_revision);
  v.text("expectedRevision", r.expected_revision);
  v.text("inputTreeSha256", r.input_tree_sha256);
  v.text("outputTreeSha256", r.output_tree_sha256);
  v.text("buildReceiptSha256", r.build_receipt_sha256);
  v.text("finalizationReceiptSha256", r.finalization_receipt_sha256);
  v.text("sourceCompletionReceiptSha256", r.source_completion_receipt_sha256);
  v.text("transferCompletionReceiptSha256", r.transfer_completion_receipt_sha256);
  v.count("payloadEntryCount", r.payload_entry_count);
  v.count("payloadBytes", r.payload_bytes);
  v.entries("entries", r.entries);
  v.flag("privateInputsOmitted", r.private_inputs_omitted);
}

// Holds no app version, so a header's appVersion has nothing here to be compared with and is
// judged by range instead.
template <class V>
void visit(EnvelopeIntent& r, V& v) {
  v.byte("formatVersion", r.format_version);
  v.text("policyRevision", r.policy_revision);
  v.text("createdAt", r.created_at);
  v.text("expectedRevision", r.expected_revision);
  v.text("inputTreeSha256", r.input_tree_sha256);
  v.text("outputTreeSha256", r.output_tree_sha256);
  v.text("buildReceiptSha256", r.build_receipt_sha256);
  v.text("finalizationReceiptSha256", r.finalization_receipt_sha256);
  v.text("sourceCompletionReceiptSha256", r.source_completion_receipt_sha256);
  v.text("transferCompletionReceiptSha256", r.transfer_completion_receipt_sha256);
  v.count("payloadEntryCount", r.payload_entry_count);
  v.count("payloadBytes", r.payload_bytes);
  v.text("manifestSha256", r.manifest_sha256);
  v.count("manifestBytes", r.manifest_bytes);
  v.count("plaintextBytes", r.plaintext_bytes);
  v.count("encryptedChunkCount", r.encrypted_chunk_count);
  v.count("encryptedBytes", r.encrypted_bytes);
  v.text("headerSha256", r.header_sha256);
  v.text("salt", r.salt);
  v.text("noncePrefix", r.nonce_prefix);
  v.text("keyVerifierSha256", r.key_verifier_sha256);
  v.text("confirmation", r.confirmation);
  v.text("targetName", r.target_name);
  v.text("partialName", r.partial_name);
  v.text("receiptName", r.receipt_name);
  v.text("receiptPartialName", r.receipt_partial_name);
  v.flag("privateInputsOmitted", r.private_inputs_omitted);
}

// The time key is completedAt here, where the intent has createdAt; a parser for one record
// therefore refuses the object form of the other.
template <class V>
void visit(EnvelopeCompletionReceipt& r, V& v) {
  v.byte("formatVersion", r.format_version);
  v.text("policyRevision", r.policy_revision);
  v.text("completedAt", r.completed_at);
  v.text("expectedRevision", r.expected_revision);
  v.text("inputTreeSha256", r.input_tree_sha256);
  v.text("outputTreeSha256", r.output_tree_sha256);
  v.text("buildReceiptSha256", r.build_receipt_sha256);
  v.text("finalizationReceiptSha256", r.finalization_receipt_sha256);
  v.text("sourceCompletionReceiptSha256", r.source_completion_receipt_sha256);
  v.text("transferCompletionReceiptSha256", r.transfer_completion_receipt_sha256);
  v.count("payloadEntryCount", r.payload_entry_count);
  v.count("payloadBytes", r.payload_bytes);
  v.text("manifestSha256", r.manifest_sha256);
  v.count("manifestBytes", r.manifest_bytes);
  v.count("plaintextBytes", r.plaintext_bytes);
  v.count("encryptedChunkCount", r.encrypted_chunk_count);
  v.count("encryptedBytes", r.encrypted_bytes);
  v.text("headerSha256", r.header_sha256);
  v.text("envelopeSha256", r.envelope_sha256);
  v.text("confirmation", r.confirmation);
  v.flag("privateInputsOmitted", r.private_inputs_omitted);
}

// Several neighbouring fields are counts of the same kind. If two were swapped here, the array
// form would still pass fits and the values would land in the wrong members without an error.
template <class V>
void visit(DecryptionIntent& r, V& v) {
  v.byte("formatVersion", r.format_version);
  v.text("policyRevision", r.policy_revision);
  v.text("sourceAppVersion", r.source_app_version);
  v.text("expectedRevision", r.expected_revision);
  v.text("inputTreeSha256", r.input_tree_sha256);
  v.text("outputTreeSha256", r.output_tree_sha256);
  v.text("buildReceiptSha256", r.build_receipt_sha256);
  v.text("finalizationReceiptSha256", r.finalization_receipt_sha256);
  v.text("sourceCompletionReceiptSha256", r.source_completion_receipt_sha256);
  v.text("transferCompletionReceiptSha256", r.transfer_completion_receipt_sha256);
  v.text("envelopeCompletionReceiptSha256", r.envelope_completion_receipt_sha256);
  v.count("envelopePayloadEntryCount", r.envelope_payload_entry_count);
  v.count("envelopePayloadBytes", r.envelope_payload_bytes);
  v.text("manifestSha256", r.manifest_sha256);
  v.count("manifestBytes", r.manifest_bytes);
  v.count("encryptedChunkCount", r.encrypted_chunk_count);
  v.count("encryptedBytes", r.encrypted_bytes);
  v.text("envelopeSha256", r.envelope_sha256);
  v.count("archiveEntryCount", r.archive_entry_count);
  v.count("archiveBytes", r.archive_bytes);
  v.count("transferEntryCount", r.transfer_entry_count);
  v.count("transferBytes", r.transfer_bytes);
  v.text("confirmation", r.confirmation);
  v.text("targetName", r.target_name);
  v.text("partialName", r.partial_name);
  v.text("receiptName", r.receipt_name);
  v.text("receiptPartialName", r.receipt_partial_name);
  v.flag("privateInputsOmitted", r.private_inputs_omitted);
}

// The field list of R, made by visiting a default-constructed record. It is built on the first
// call, once per record type, and the language makes that first initialisation thread-safe; later
// calls return the same list, which matters for a manifest because each of its entries asks for
// it.
template <class R>
const FieldList& fields_of() {
  static const FieldList list = [] {
    FieldList l;
    R r;
    visit(r, l);
    return l;
  }();
  return list;
}

// Text as a quoted and escaped JSON string, or none if it is not valid UTF-8. An exception from
// the JSON library also becomes none, so writers see one kind of failure and nothing is thrown
// through visit.
std::optional<std::string> json_quote(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  try {
    return Json(std::string(text)).dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Appends one object to `out` without spaces or line feeds. The opening brace is written with the
// first key, so the caller must add the closing one after visit. When a string can't be quoted,
// `failed` is set and writing goes on with that value left out, so the text is usable only if
// `failed` is still false at the end.
struct CompactWriter {
  std::string& out;
  bool failed = false;
  bool first = true;
  // The name is copied without escaping, so keys must be plain literals that need none. The first
  // key yields {"path": and a later one ,"kind": with its comma.
  void key(std::string_view k) {
    out += first ? "{\"" : ",\"";
    first = false;
    out += k;
    out += "\":";
  }
  // std::to_string takes the 8-bit value as an integer, so 1 is written as the digit 1; appending
  // `v` itself would add a raw character.
  void byte(std::string_view k, std::uint8_t& v) { key(k), out += std::to_string(v); }
  void u32(std::string_view k, std::uint32_t& v) { key(k), out += std::to_string(v); }
  void count(std::string_view k, std::uint64_t& v) { key(k), out += std::to_string(v); }
  void flag(std::string_view k, bool& v) { key(k), out += v ? "true" : "false"; }
  void text(std::string_view k, std::string& v) {
    key(k);
    auto q = json_quote(v);
    if (!q) failed = true;
    else out += *q;
  }
  // Writes the list as an array of objects, an empty list as [].
  void entries(std::string_view k, std::vector<EnvelopeManifestEntry>& list) {
    key(k);
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out += ',';
      // A fresh writer per entry, sharing `out`, so that `first` starts true and each entry opens
      // its own brace.
      CompactWriter w{out};
      visit(list[i], w);
      // An entry has at least one field, so its opening brace is already there and close() with
      // its empty case isn't needed.
      out += '}';
      // The failure is carried up, because the caller looks only at the outer writer.
      if (w.failed) failed = true;
    }
    out += ']';
  }
  // With no key written the opening brace is missing too, hence the whole pair.
  void close() { out += first ? "{}" : "}"; }
};

// Passes each field to the build records' indented writer, the three integer widths all through
// its count.
struct IndentedWriter {
  chromium_build::IndentedRecordWriter w;
  void byte(std::string_view k, std::uint8_t& v) { w.count(k, v); }
  void u32(std::string_view k, std::uint32_t& v) { w.count(k, v); }
  void count(std::string_view k, std::uint64_t& v) { w.count(k, v); }
  void flag(std::string_view k, bool& v) { w.flag(k, v); }
  void text(std::string_view k, std::string& v) { w.text(k, v); }
  // Writes nothing: the records that take this path have no list. A manifest sent through here
  // would lose its entries without an error, so it has to go through compact.
  void entries(std::string_view, std::vector<EnvelopeManifestEntry>&) {}
};

// Every record here is unsigned throughout, so a minus sign outside a string can only be a negative number,
// -0 included (which the JSON reader would otherwise hand over as a plain 0).
bool has_sign_outside_strings(std::string_view bytes) {
  // A quote opens or closes a string unless it is escaped. {"a":"-1"} passes, since the sign is
  // inside a string, while {"a":-1} is refused. A number such as 1e-3 is refused as well, which
  // costs nothing because fits takes integers only.
  bool in_string = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '-') {
      return true;
    }
  }
  return false;
}

// Whether a value has the type and range of its field. Assigner converts without checks of its
// own, so each value must pass here first. A number with a fraction or exponent, such as 1.0, is
// not an integer to the JSON library and fails even where its value is whole.
bool fits(const Json& v, Kind kind) {
  auto unsigned_at_most = [&](std::uint64_t hi) {
    if (!v.is_number_integer()) return false;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= hi;
    // An integer can also be held as signed; it is accepted if it isn't negative, and compared as
    // unsigned only after that test, as a negative value would turn into a huge one.
    auto s = v.get<std::int64_t>();
    return s >= 0 && static_cast<std::uint64_t>(s) <= hi;
  };
  switch (kind) {
    case Kind::Byte: return unsigned_at_most(255);
    case Kind::U32: return unsigned_at_most(std::numeric_limits<std::uint32_t>::max());
    // The limit is the type's own maximum, so this tests only that the value is an integer and not
    // negative.
    case Kind::Count: return unsigned_at_most(std::numeric_limits<std::uint64_t>::max());
    case Kind::Text: return v.is_string();
    case Kind::Flag: return v.is_boolean();
    case Kind::Entries: return v.is_array();
  }
  // Reached only by a value outside the enumeration; it counts as not fitting.
  return false;
}

// Only for values that passed fits: a negative number would wrap around here.
std::uint64_t as_u64(const Json& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

// The values of one record (object or array form) in field order, or none.
std::optional<std::vector<const Json*>> record_values(const Json& value, const FieldList& list) {
  // The result points into `value`, which must outlive it.
  const auto& f = list.fields;
  std::vector<const Json*> out(f.size(), nullptr);
  if (value.is_array()) {
    // The array form has no names, so its length must match exactly and each position is tested
    // against the kind of the field at that place.
    if (value.size() != f.size()) return std::nullopt;
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (!fits(value[i], f[i].second)) return std::nullopt;
      out[i] = &value[i];
    }
    return out;
  }
  if (!value.is_object()) return std::nullopt;
  // The strict reader has already refused repeated keys.
  for (auto it = value.begin(); it != value.end(); ++it) {
    // `at` stays at f.size() when no field has this name, which marks an unknown key.
    std::size_t at = f.size();
    for (std::size_t i = 0; i < f.size(); ++i)
      if (f[i].first == it.key()) at = i;
    // Refuses an unknown key, a field already filled and a value of the wrong kind. Keys may come
    // in any order, since each value is stored at its field's position.
    if (at == f.size() || out[at] != nullptr || !fits(it.value(), f[at].second)) return std::nullopt;
    out[at] = &it.value();
  }
  // A slot still null is a field the object never named. No field is optional.
  for (auto* p : out)
    if (p == nullptr) return std::nullopt;
  return out;
}

// A visitor that hands out the values one by one in the order visit asks for them. It ignores the
// names: `values` was put in field order by record_values from the same visit, so the positions
// agree. The number of values and their kinds are already checked, and for that reason next()
// tests no bound and the narrowing casts lose nothing.
struct Assigner {
  const std::vector<const Json*>& values;
  std::size_t at = 0;
  bool failed = false;
  const Json& next() { return *values[at++]; }
  void byte(std::string_view, std::uint8_t& v) { v = static_cast<std::uint8_t>(as_u64(next())); }
  void u32(std::string_view, std::uint32_t& v) { v = static_cast<std::uint32_t>(as_u64(next())); }
  void count(std::string_view, std::uint64_t& v) { v = as_u64(next()); }
  void flag(std::string_view, bool& v) { v = next().get<bool>(); }
  void text(std::string_view, std::string& v) { v = next().get<std::string>(); }
  void entries(std::string_view, std::vector<EnvelopeManifestEntry>& list) {
    // Taken before any entry is looked at, so the position is already past the list and the fields
    // after it still line up if an entry fails.
    const Json& array = next();
    list.reserve(array.size());
    for (const auto& e : array) {
      // fits has shown only that the field is an array; the form of each entry is tested here.
      // Entries in object and in array form may be mixed in one list.
      auto vals = record_values(e, fields_of<EnvelopeManifestEntry>());
      if (!vals) {
        // The list stays partly filled. parse_record sees the flag and drops the whole record.
        failed = true;
        return;
      }
      EnvelopeManifestEntry entry;
      // This inner visitor can't fail, as an entry has no list of its own, so its flag isn't read.
      Assigner a{*vals};
      visit(entry, a);
      list.push_back(std::move(entry));
    }
  }
};

// Reads one record of type R. Every failure gives the same `message`, so the caller can't tell a
// syntax error from a missing key, and a partly filled record is never returned. Values are
// checked for form only; whether a digest or time makes sense is left to checks such as
// validate_envelope_header.
template <class R>
Result<R> parse_record(std::string_view bytes, std::string_view message, std::size_t limit) {
  // Has to look at the raw bytes, since the sign of -0 is gone after parsing.
  if (has_sign_outside_strings(bytes)) return fail(std::string(message));
  auto parsed = parse_json_strict(bytes, message, StrictJsonLimits{limit, 16});
  if (!parsed) return fail(std::string(message));
  auto values = record_values(*parsed, fields_of<R>());
  if (!values) return fail(std::string(message));
  R record;
  Assigner a{*values};
  visit(record, a);
  if (a.failed) return fail(std::string(message));
  return record;
}

// The const_cast is needed because visit takes a mutable record, as Assigner writes through it;
// the writers only read. Text with a failed string is dropped here and an error returned.
template <class R>
Result<std::string> compact(const R& record) {
  std::string out;
  CompactWriter w{out};
  visit(const_cast<R&>(record), w);
  w.close();
  if (w.failed) return fail("serialise");
  return out;
}

template <class R>
Result<std::string> indented(const R& record) {
  IndentedWriter w;
  visit(const_cast<R&>(record), w);
  return w.w.finish();
}

}  // namespace

Result<std::string> serialize_envelope_header(const EnvelopeHeader& header) { return compact(header); }
Result<std::string> serialize_envelope_manifest(const EnvelopeManifest& manifest) { return compact(manifest); }
// Appends to `out` instead of replacing it, and gives the same bytes as CompactWriter::entries
// does for one entry, without the comma between entries. The two have to stay in step.
void serialize_envelope_manifest_entry(std::string& out, const EnvelopeManifestEntry& entry) {
  CompactWriter w{out};
  visit(const_cast<EnvelopeManifestEntry&>(entry), w);
  w.close();
}
Result<std::string> serialize_record(const EnvelopeIntent& record) { return indented(record); }
Result<std::string> serialize_record(const EnvelopeCompletionReceipt& record) { return indented(record); }
Result<std::string> serialize_record(const DecryptionIntent& record) { return indented(record); }

// The size limit handed to the strict reader differs by record: headers and manifests have their
// own constants, and the records on disk use the build records' file limit.
Result<EnvelopeHeader> parse_envelope_header(std::string_view bytes, std::string_view message) {
  return parse_record<EnvelopeHeader>(bytes, message, kEnvelopeMaxHeaderBytes);
}
Result<EnvelopeManifest> parse_envelope_manifest(std::string_view bytes, std::string_view message) {
  return parse_record<EnvelopeManifest>(bytes, message, kEnvelopeMaxManifestBytes);
}
Result<EnvelopeIntent> parse_envelope_intent(std::string_view bytes) {
  return parse_record<EnvelopeIntent>(bytes, chromium_build::kRecordJsonInvalid, chromium_build::kRecordFileLimit + 1);
}
Result<EnvelopeCompletionReceipt> parse_envelope_completion_receipt(std::string_view bytes) {
  return parse_record<EnvelopeCompletionReceipt>(bytes, chromium_build::kRecordJsonInvalid,
                                                 chromium_build::kRecordFileLimit + 1);
}
Result<DecryptionIntent> parse_decryption_intent(std::string_view bytes) {
  return parse_record<DecryptionIntent>(bytes, chromium_build::kRecordJsonInvalid, chromium_build::kRecordFileLimit + 1);
}

bool envelope_intent_ne(const EnvelopeIntent& a, const EnvelopeIntent& b) { return !(a == b); }
bool envelope_completion_receipt_ne(const EnvelopeCompletionReceipt& a, const EnvelopeCompletionReceipt& b) {
  return !(a == b);
}
bool decryption_intent_ne(const DecryptionIntent& a, const DecryptionIntent& b) { return !(a == b); }

// Builds the header from the intent and the fixed constants, without a clock or random source:
// time, salt and nonce prefix all come from the intent. The same build therefore makes the same
// header from the same intent each time. Another build can differ in appVersion.
// validate_envelope_header tests the constants set here, so a change to one, the literal 1 for
// lanes included, must be made in both.
EnvelopeHeader new_envelope_header(const EnvelopeIntent& i) {
  EnvelopeHeader h;
  h.format_version = 1;
  h.app_version = std::string(config::kAppVersion);
  h.created_at = i.created_at;
  h.policy_revision = std::string(kEncryptionPolicyRevision);
  h.envelope_format = std::string(kEnvelopeFormat);
  h.expected_revision = i.expected_revision;
  h.input_tree_sha256 = i.input_tree_sha256;
  h.output_tree_sha256 = i.output_tree_sha256;
  h.build_receipt_sha256 = i.build_receipt_sha256;
  h.finalization_receipt_sha256 = i.finalization_receipt_sha256;
  h.source_completion_receipt_sha256 = i.source_completion_receipt_sha256;
  h.transfer_completion_receipt_sha256 = i.transfer_completion_receipt_sha256;
  h.payload_entry_count = i.payload_entry_count;
  h.payload_bytes = i.payload_bytes;
  h.manifest_sha256 = i.manifest_sha256;
  h.manifest_bytes = i.manifest_bytes;
  h.plaintext_bytes = i.plaintext_bytes;
  h.key_derivation = std::string(kEnvelopeKeyDerivation);
  h.salt = i.salt;
  h.key_derivation_memory_kib = kEnvelopeKdfMemoryKib;
  h.key_derivation_iterations = kEnvelopeKdfIterations;
  h.key_derivation_lanes = 1;
  h.cipher = std::string(kEnvelopeCipher);
  h.nonce_prefix = i.nonce_prefix;
  h.chunk_bytes = kEnvelopeChunkBytes;
  h.encrypted_chunk_count = i.encrypted_chunk_count;
  h.private_inputs_omitted = true;
  return h;
}

// Accepts three decimal numbers joined by dots, from 10.344.0 up to the version of the running
// application, both included. An envelope from a newer application is refused.
bool is_supported_envelope_app_version(std::string_view text) {
  std::uint64_t parts[3];
  std::size_t n = 0, start = 0;
  // Runs one step past the end, so the end of the text closes the last part as a dot would. Empty
  // text gives one empty part and is refused.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.') continue;
    // A fourth part is refused before it could be stored outside `parts`.
    if (n == 3) return false;
    auto part = text.substr(start, i - start);
    // Leading zeros are refused, so 10.344.00 fails while 10.344.0 passes. The limit of ten digits
    // keeps the value below in range: at most 9999999999, which fits 64 bits.
    if (part.empty() || part.size() > 10 || (part.size() > 1 && part[0] == '0')) return false;
    std::uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Ten digits can still exceed 32 bits: 4294967295 passes and 4294967296 does not.
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
    parts[n++] = value;
    start = i + 1;
  }
  // Too few parts, as in 10.344.
  if (n != 3) return false;
  // Tuples compare part by part as numbers, so 10.99.0 is below 10.344.0, where a comparison of
  // the text would put it above.
  auto key = [](std::uint64_t a, std::uint64_t b, std::uint64_t c) { return std::tuple(a, b, c); };
  auto v = key(parts[0], parts[1], parts[2]);
  return v >= key(10, 344, 0) && v <= key(config::kAppVersionMajor, config::kAppVersionMinor, config::kAppVersionPatch);
}

// Checks a header in two ways: against the intent, and against the fixed constants and ranges.
// Agreement with the intent alone isn't enough, since both could hold the same unusable value. All
// failures share one message, but the order matters where a later sum relies on an earlier range.
Status validate_envelope_header(const EnvelopeHeader& h, const EnvelopeIntent& i) {
  auto bad = [] { return fail("Chromium 转移封装头语义无效"); };
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  if (h.format_version != 1) return bad();
  if (!is_supported_envelope_app_version(h.app_version)) return bad();
  // The time must be readable and also the same text as in the intent; the same moment written
  // differently is refused.
  if (!parse_rfc3339(h.created_at) || h.created_at != i.created_at) return bad();
  if (h.policy_revision != kEncryptionPolicyRevision || i.policy_revision != kEncryptionPolicyRevision) return bad();
  if (h.envelope_format != kEnvelopeFormat) return bad();
  if (h.expected_revision != i.expected_revision || h.input_tree_sha256 != i.input_tree_sha256 ||
      h.output_tree_sha256 != i.output_tree_sha256 || h.build_receipt_sha256 != i.build_receipt_sha256 ||
      h.finalization_receipt_sha256 != i.finalization_receipt_sha256 ||
      h.source_completion_receipt_sha256 != i.source_completion_receipt_sha256 ||
      h.transfer_completion_receipt_sha256 != i.transfer_completion_receipt_sha256)
    return bad();
  if (h.payload_entry_count != i.payload_entry_count || h.payload_bytes != i.payload_bytes ||
      h.manifest_sha256 != i.manifest_sha256 || h.manifest_bytes != i.manifest_bytes ||
      h.plaintext_bytes != i.plaintext_bytes || h.encrypted_chunk_count != i.encrypted_chunk_count)
    return bad();
  // Both upper limits are inclusive. The limit on manifest_bytes also keeps the subtraction in the
  // next test from wrapping.
  if (h.payload_entry_count < 1 || h.payload_entry_count > kEnvelopeMaxPayloadEntries || h.payload_bytes == 0 ||
      h.manifest_bytes < 1 || h.manifest_bytes > kEnvelopeMaxManifestBytes)
    return bad();
  // The sizes must add up: with manifest_bytes 500 and payload_bytes 1000, plaintext_bytes has to
  // be 1512. The first half makes sure the sum fits 64 bits before the second half forms it.
  if (h.payload_bytes > max - 12 - h.manifest_bytes || 12 + h.manifest_bytes + h.payload_bytes != h.plaintext_bytes)
    return bad();
  // Recomputed from the size just confirmed, so a count that header and intent share is refused if
  // it doesn't follow from plaintext_bytes.
  if (h.encrypted_chunk_count != envelope_chunk_count(h.plaintext_bytes)) return bad();
  if (h.key_derivation != kEnvelopeKeyDerivation) return bad();
  if (h.salt != i.salt || !is_upper_hex_text(h.salt, 32)) return bad();
  // Only the built-in settings are accepted; the header records the key derivation costs but can't
  // choose others.
  if (h.key_derivation_memory_kib != kEnvelopeKdfMemoryKib || h.key_derivation_iterations != kEnvelopeKdfIterations ||
      h.key_derivation_lanes != 1)
    return bad();
  if (h.cipher != kEnvelopeCipher) return bad();
  if (h.nonce_prefix != i.nonce_prefix || !is_upper_hex_text(h.nonce_prefix, 32)) return bad();
  if (h.chunk_bytes != kEnvelopeChunkBytes || !h.private_inputs_omitted) return bad();
  return ok();
}

namespace {
// Reads the bytes and parses them. A read failure keeps the reader's own message; a failure of
// form gives the parser's.
template <class R, class Parse>
Result<R> read_record_file(const std::filesystem::path& path, Parse parse) {
  auto bytes = chromium_build::read_gn_record_bytes(path);
  if (!bytes) return fail(bytes.error());
  return parse(*bytes);
}
}  // namespace

Result<EnvelopeIntent> read_envelope_intent(const std::filesystem::path& path) {
  return read_record_file<EnvelopeIntent>(path, parse_envelope_intent);
}
Result<EnvelopeCompletionReceipt> read_envelope_completion_receipt(const std::filesystem::path& path) {
  return read_record_file<EnvelopeCompletionReceipt>(path, parse_envelope_completion_receipt);
}
Result<DecryptionIntent> read_decryption_intent(const std::filesystem::path& path) {
  return read_record_file<DecryptionIntent>(path, parse_decryption_intent);
}

// Hands the shared writer the parser for this record type and a comparison of whole records, with
// which written bytes can be parsed and held against `record`. The parser must belong to the same
// type as the record. The two writers below follow the same pattern.
Status write_envelope_intent(const std::filesystem::path& root, std::string_view name, std::string_view staging,
                             const EnvelopeIntent& record) {
  return chromium_build::write_parsed_gn_record(root, name, staging, record, parse_envelope_intent,
                                                [](const auto& a, const auto& b) { return a == b; });
}
Status write_envelope_completion_receipt(const std::filesystem::path& root, std::string_view name,
                                         std::string_view staging, const EnvelopeCompletionReceipt& record) {
  return chromium_build::write_parsed_gn_record(root, name, staging, record, parse_envelope_completion_receipt,
                                                [](const auto& a, const auto& b) { return a == b; });
}
Status write_decryption_intent(const std::filesystem::path& root, std::string_view name, std::string_view staging,
                               const DecryptionIntent& record) {
  return chromium_build::write_parsed_gn_record(root, name, staging, record, parse_decryption_intent,
                                                [](const auto& a, const auto& b) { return a == b; });
}

}  // namespace dovevid::chromium_build_envelope

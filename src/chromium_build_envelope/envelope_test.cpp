/*
 * Exercises the envelope from single sealed chunks up to a finished root that is audited and
 * authorised for decryption, and ends with the command line readers. The fixtures build on one
 * another: one makes a source tree with matching pins, the next turns the walked manifest into an
 * intent, and the last seals, renames and receipts a complete envelope. Their calls have an order:
 * the tree first, then the pins counted from it, then the walk, the plan and the write. Refusals
 * are mostly matched on their exact message, so rewording a message or moving one check ahead of
 * another changes results here.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../../tests/support/test_env.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "platform/files.hpp"
#include "base/text.hpp"
#include "chromium_build_envelope/block_hasher.hpp"
#include "chromium_build_envelope/envelope_root.hpp"
#include "chromium_build_envelope/envelope_audit.hpp"
#include "chromium_build_envelope/envelope_authenticate.hpp"
#include "chromium_build_envelope/envelope_cli.hpp"
#include "chromium_build_envelope/envelope_crypto.hpp"
#include "chromium_build_envelope/envelope_decryption_preflight.hpp"
#include "chromium_build_envelope/envelope_manifest.hpp"
#include "chromium_build_envelope/envelope_records.hpp"
#include "chromium_build_envelope/envelope_stream.hpp"

using namespace dovevid;
using namespace dovevid::chromium_build_envelope;
namespace fs = std::filesystem;
using dovevid::testing::read_file;
using dovevid::testing::write_file;

namespace {

// Digests are 64 upper-case hexadecimal digits and revisions 40 lower-case ones. The validity
// tests below refuse either in the other case, so the case of these two constants matters.
const std::string kHex64(64, 'A');
const std::string kRevision(40, 'c');

// An intent whose fields agree with each other, so that a test can break one relation at a time.
// Changing a number here usually means changing the ones derived from it.
EnvelopeIntent sample_intent() {
  EnvelopeIntent i;
  i.policy_revision = std::string(kEncryptionPolicyRevision);
  i.created_at = "2026-08-30T10:00:00+00:00";
  i.expected_revision = kRevision;
  i.input_tree_sha256 = i.output_tree_sha256 = i.build_receipt_sha256 = i.finalization_receipt_sha256 = kHex64;
  i.source_completion_receipt_sha256 = i.transfer_completion_receipt_sha256 = kHex64;
  i.payload_entry_count = 3;
  i.payload_bytes = 100;
  i.manifest_sha256 = kHex64;
  i.manifest_bytes = 500;
  // 12 bytes of framing + 500 of manifest + 100 of payload = 612, which fits in one chunk of
  // 1048576 bytes, hence the chunk count of 1.
  i.plaintext_bytes = 612;
  i.encrypted_chunk_count = 1;
  i.encrypted_bytes = 2000;
  i.header_sha256 = kHex64;
  // 32 hexadecimal digits stand for 16 bytes. Decimal digits have no case, so this salt also
  // passes the header check, which refuses a lower-case letter.
  i.salt = std::string(32, '0');
  i.nonce_prefix = std::string(32, '1');
  i.key_verifier_sha256 = kHex64;
  // The tail after the revision is exactly 16 upper-case hexadecimal digits. IntentValidity shows
  // 15, 17 and a lower-case last digit being refused.
  i.confirmation = "ENCRYPT-TRANSFERRED-AUTONINJA-BACKUP:" + kRevision + ":0123456789ABCDEF";
  // The sixteen A's equal the first 16 characters of the digests above. The receipt name carries
  // the same tail, and both partial names are the final name plus a suffix.
  i.target_name = "dovevid-chromium-transfer-" + kRevision + "-AAAAAAAAAAAAAAAA.qvchromium";
  i.partial_name = i.target_name + ".partial";
  i.receipt_name = ".dovevid-autoninja-transfer-envelope-receipt-" + kRevision + "-AAAAAAAAAAAAAAAA.json";
  i.receipt_partial_name = i.receipt_name + ".partial";
  return i;
}

// Replaces the first occurrence. A pattern that is not found records a failure, since the case
// would otherwise run on unchanged text and test nothing. EXPECT is needed because ASSERT cannot
// be used in a function that returns a value.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

TEST(EnvelopeCrypto, SizesAndChunkCounts) {
  // 2097153 is two full chunks of 1048576 and one byte, so three frames. 12 bytes before the
  // header + 900 of header + 2097153 + 3 * 20 of frame overhead = 2098125.
  EXPECT_EQ(*envelope_encrypted_bytes(2097153, 900), 2098125u);
  EXPECT_EQ(envelope_chunk_count(1048576), 1u);
  EXPECT_EQ(envelope_chunk_count(1048577), 2u);
  // The framing alone takes more than the 10 bytes left below 2^64, so the sum has to be refused
  // and must not wrap to a small size.
  EXPECT_EQ(envelope_encrypted_bytes(UINT64_MAX - 10, 1).error(), "Chromium 转移封装密文容量溢出");
}

// Seals runs of bytes into a scratch file and returns what reached it, so that frame sizes can be
// checked without a manifest or a header file.
class SealerTest : public dovevid::testing::IsolatedTest {
 protected:
  struct Sealed {
    std::string bytes;
    std::uint64_t chunks;
    std::size_t fill;
  };
  // Appends the pieces and finishes; the frames written.
  Sealed seal(const std::vector<std::size_t>& pieces, bool finish = true) {
    auto path = root() / "frames";
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    EnvelopeOutput out(fd.get());
    std::array<std::uint8_t, 16> prefix{};
    EnvelopeChunkSealer sealer(prefix, "{}", secret_text(std::string(32, 'k')), out);
    for (auto n : pieces) {
      std::vector<std::uint8_t> bytes(n, 0x5a);
      EXPECT_TRUE(append_envelope_plaintext(sealer, bytes));
    }
    // Read before finish(), so it shows how many plaintext bytes the appends left staged. The
    // counter in the return value is read after finish() and includes a final short chunk.
    std::size_t fill = sealer.fill();
    if (finish) EXPECT_TRUE(sealer.finish());
    // The frames are read back through the path, so whatever the output still holds has to be
    // flushed first.
    EXPECT_TRUE(out.flush());
    return {read_file(path), sealer.counter(), fill};
  }
};

// Checks both sides of the chunk limit: a chunk is sealed as soon as it is full, and finishing
// with nothing staged adds no empty frame.
TEST_F(SealerTest, ChunkBoundaries) {
  auto none = seal({0});
  EXPECT_EQ(none.bytes.size(), 0u);
  EXPECT_EQ(none.chunks, 0u);
  auto exact = seal({1048576});
  EXPECT_EQ(exact.fill, 0u);
  EXPECT_EQ(exact.chunks, 1u);  // the final seal wrote nothing
  // A frame is 4 bytes in front, the ciphertext at the length of the plaintext, and 16 bytes of
  // authentication tag. That is where the 20 bytes of overhead per chunk come from.
  EXPECT_EQ(exact.bytes.size(), 4u + 1048576 + 16);
  // The first byte of the second piece fills the chunk (1048575 + 1) and seals it, the other stays
  // staged. Without finish() the counter shows just what the append itself sealed.
  auto over = seal({1048575, 2}, false);
  EXPECT_EQ(over.chunks, 1u);
  EXPECT_EQ(over.fill, 1u);
}

// The last index is still usable for a frame. The error comes when the counter has to move past
// it, so the caller gets a failure although the frame was written.
TEST_F(SealerTest, CounterOverflowAfterTheFrame) {
  auto path = root() / "frames";
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  EnvelopeOutput out(fd.get());
  std::array<std::uint8_t, 16> prefix{};
  EnvelopeChunkSealer sealer(prefix, "{}", secret_text(std::string(32, 'k')), out);
  sealer.set_counter_for_test(UINT64_MAX);
  std::uint8_t byte = 1;
  EXPECT_EQ(encrypt_envelope_chunk(sealer, &byte, 1).error(), "Chromium 转移封装分块计数溢出");
  EXPECT_TRUE(out.flush());
  // 4 + 1 + 16 = 21 bytes: the one-byte frame is complete in the file despite the error above.
  EXPECT_EQ(read_file(path).size(), 4u + 1 + 16);
}

// A sealed chunk opens only with the index and the exact header bytes it was sealed under. This
// keeps chunks from being reordered or moved below another header without notice.
TEST(EnvelopeCrypto, OpenRefusesAnotherIndexOrHeader) {
  auto key = secret_text(std::string(32, 'k'));
  std::array<std::uint8_t, 16> prefix{};
  std::uint8_t plain[5] = {1, 2, 3, 4, 5};
  // 5 bytes of ciphertext and the 16-byte tag. The 4 bytes in front of the frame are not part of
  // what open_envelope_chunk takes.
  std::uint8_t sealed[21];
  std::uint8_t out[5];
  char name[] = "/tmp/envelope-open-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  {
    EnvelopeOutput output(fd);
    EnvelopeChunkSealer sealer(prefix, "{\"h\":1}", secret_text(std::string(32, 'k')), output);
    // Starts at index 1, so that index 0 below is a wrong value and not the one used for sealing.
    sealer.set_counter_for_test(1);
    // Sealing overwrites its input, so a copy is handed over and `plain` stays intact for the
    // comparison after opening.
    std::uint8_t copy[5];
    std::memcpy(copy, plain, 5);
    ASSERT_TRUE(encrypt_envelope_chunk(sealer, copy, 5));
    EXPECT_EQ(copy[0], 0);  // the staged plaintext is wiped once sealed
    ASSERT_TRUE(output.flush());
  }
  // Offset 4 skips the bytes in front of the ciphertext; 21 is the whole remainder of this frame.
  ASSERT_EQ(::pread(fd, sealed, 21, 4), 21);
  ::close(fd);
  ::unlink(name);
  EXPECT_TRUE(open_envelope_chunk(key, prefix, "{\"h\":1}", 1, 5, sealed, out));
  EXPECT_EQ(std::memcmp(out, plain, 5), 0);
  EXPECT_EQ(open_envelope_chunk(key, prefix, "{\"h\":1}", 0, 5, sealed, out).error(), kEnvelopeAuthenticationFailed);
  EXPECT_EQ(open_envelope_chunk(key, prefix, "{\"h\":2}", 1, 5, sealed, out).error(), kEnvelopeAuthenticationFailed);
  // The added space leaves the JSON value the same but changes the bytes. The refusal shows that
  // the stored bytes are bound and not the parsed header, so a header must never be serialized
  // again before opening chunks.
  EXPECT_EQ(open_envelope_chunk(key, prefix, "{\"h\":1} ", 1, 5, sealed, out).error(), kEnvelopeAuthenticationFailed);
}

// ---- Records

TEST(EnvelopeRecords, WritingIsByteIdenticalAndReadsBack) {
  auto intent = sample_intent();
  auto text = *serialize_record(intent);
  // The layout is part of the record: two spaces of indentation and a fixed field order. No line
  // feed follows the closing brace here; writing to a file adds it, as the 4096-byte test counts.
  EXPECT_TRUE(text.starts_with("{\n  \"formatVersion\": 1,\n  \"policyRevision\": \"chromium-autoninja"));
  EXPECT_TRUE(text.ends_with("\"privateInputsOmitted\": true\n}"));
  EXPECT_EQ(*parse_envelope_intent(text), intent);

  auto header = new_envelope_header(intent);
  // The header uses the compact form with no space or line feed anywhere. Its digest and the chunk
  // authentication depend on these bytes, so even a change of white space makes another header.
  auto compact = *serialize_envelope_header(header);
  EXPECT_TRUE(compact.starts_with("{\"formatVersion\":1,\"appVersion\":\"11.0.28\",\"createdAt\":"));
  EXPECT_EQ(compact.find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(*parse_envelope_header(compact, "bad"), header);
  EXPECT_TRUE(validate_envelope_header(header, intent));

  EnvelopeManifest m;
  m.app_version = "11.0.28";
  // A directory entry carries zero bytes and no digest, a file entry both its size and its digest.
  m.entries = {{"backup/gen", "directory", 0, ""}, {"backup/gen/a.txt", "file", 2, kHex64}};
  auto mj = *serialize_envelope_manifest(m);
  EXPECT_NE(mj.find("\"entries\":[{\"path\":\"backup/gen\",\"kind\":\"directory\",\"bytes\":0,\"sha256\":\"\"},{"),
            std::string::npos);
  // Parsing and writing again has to give the same bytes, since the intent pins the manifest by
  // digest and by length.
  EXPECT_EQ(*serialize_envelope_manifest(*parse_envelope_manifest(mj, "bad")), mj);
  // The array form of an entry reads too.
  auto arrayed = replace_once(mj, "{\"path\":\"backup/gen\",\"kind\":\"directory\",\"bytes\":0,\"sha256\":\"\"}",
                              "[\"backup/gen\",\"directory\",0,\"\"]");
  EXPECT_EQ(*parse_envelope_manifest(arrayed, "bad"), *parse_envelope_manifest(mj, "bad"));
}

// Each case changes one thing in a record that reads, so that the change alone decides the result.
TEST(EnvelopeRecords, StrictReadingTable) {
  auto text = *serialize_record(sample_intent());
  const std::string count = "\"payloadBytes\": 100";
  struct Case {
    std::string name;
    std::string bytes;
    bool reads;
  };
  // Numbers must be plain digits that fit the field: 18446744073709551615 reads, one more does
  // not, and -0, 1.0 and 1e3 are refused although their values are whole. 256 is there because it
  // would become 0 if cut down to 8 bits. Missing, extra and repeated keys are all refused, so a
  // record has one reading. Blanks around the object are accepted, a byte-order mark or a second
  // value is not.
  std::vector<Case> cases = {
      {"as written", text, true},
      {"surrounding white space", " \t\r\n" + text + "\n \n", true},
      {"missing key", replace_once(text, "  \"salt\": \"" + std::string(32, '0') + "\",\n", ""), false},
      {"extra key", replace_once(text, "{\n", "{\n  \"appVersion\": \"11.0.28\",\n"), false},
      {"repeated key", replace_once(text, "{\n", "{\n  \"payloadBytes\": 100,\n"), false},
      {"minus zero", replace_once(text, count, "\"payloadBytes\": -0"), false},
      {"minus one", replace_once(text, count, "\"payloadBytes\": -1"), false},
      {"fraction", replace_once(text, count, "\"payloadBytes\": 1.0"), false},
      {"exponent", replace_once(text, count, "\"payloadBytes\": 1e3"), false},
      {"2^64", replace_once(text, count, "\"payloadBytes\": 18446744073709551616"), false},
      {"2^64 - 1", replace_once(text, count, "\"payloadBytes\": 18446744073709551615"), true},
      {"256 in 8 bits", replace_once(text, "\"formatVersion\": 1", "\"formatVersion\": 256"), false},
      {"flag as 1", replace_once(text, "\"privateInputsOmitted\": true", "\"privateInputsOmitted\": 1"), false},
      {"count as string", replace_once(text, count, "\"payloadBytes\": \"100\""), false},
      {"null text", replace_once(text, "\"salt\": \"" + std::string(32, '0') + "\"", "\"salt\": null"), false},
      {"byte-order mark", "\xEF\xBB\xBF" + text, false},
      {"trailing text", text + "x", false},
      {"second value", text + "{}", false},
  };
  for (const auto& c : cases) {
    auto r = parse_envelope_intent(c.bytes);
    EXPECT_EQ(r.has_value(), c.reads) << c.name;
    if (!r) {
      // One message covers each kind of refusal, so callers cannot tell from the text which rule
      // was broken.
      EXPECT_EQ(r.error(), "Chromium GN 记录 JSON 无效") << c.name;
    }
  }
  // The array form: exactly the values in field order.
  auto header = new_envelope_header(sample_intent());
  auto compact = *serialize_envelope_header(header);
  auto json = Json::parse(compact);
  Json array = Json::array();
  // Works because Json keeps members in the order they were written. With sorted keys the values
  // would land in the wrong fields.
  for (auto& item : json.items()) array.push_back(item.value());
  EXPECT_EQ(*parse_envelope_header(array.dump(), "bad"), header);
  Json shorter = array;
  // One value fewer and, below, one more are both refused: the array form has no optional tail and
  // ignores nothing.
  shorter.erase(shorter.end() - 1);
  EXPECT_FALSE(parse_envelope_header(shorter.dump(), "bad"));
  Json longer = array;
  longer.push_back(true);
  EXPECT_FALSE(parse_envelope_header(longer.dump(), "bad"));
  // Members in another order read to the same record.
  Json reversed = Json::object();
  auto ordered = Json::parse(compact);
  // Walks backwards by hand: it starts at end(), which must not be dereferenced, and steps back
  // before each use, so the first member is handled last.
  for (auto it = ordered.end(); it != ordered.begin();) {
    --it;
    reversed[it.key()] = it.value();
  }
  EXPECT_EQ(*parse_envelope_header(reversed.dump(), "bad"), header);
}

TEST(EnvelopeRecords, HeaderValidationAndVersions) {
  // The supported range runs from 10.344.0 to 11.0.28, both included. Comparison goes part by
  // part, so 10.999.4294967295 lies inside it, with the largest 32-bit value as its last part.
  for (auto v : {"10.344.0", "11.0.28", "10.999.4294967295"}) EXPECT_TRUE(is_supported_envelope_app_version(v)) << v;
  // Besides the neighbours just outside the range, this refuses two or four parts, a leading zero,
  // a suffix, and 4294967296, which is one past 32 bits.
  for (auto v : {"10.343.999", "11.0.29", "11.0", "11.0.28.1", "011.0.28", "11.0.28-beta", "4294967296.0.0", ""})
    EXPECT_FALSE(is_supported_envelope_app_version(v)) << v;
  auto intent = sample_intent();
  auto good = new_envelope_header(intent);
  std::vector<std::pair<std::string, EnvelopeHeader>> bad;
  // Takes copies of a matching header and intent and lets the case change either. Most cases
  // change both alike, so that the refusal comes from the rule itself and not from the two
  // differing.
  auto with = [&](std::string name, auto change) {
    auto h = good;
    auto i = intent;
    change(h, i);
    EXPECT_EQ(validate_envelope_header(h, i).error(), "Chromium 转移封装头语义无效") << name;
  };
  with("format 2", [](auto& h, auto&) { h.format_version = 2; });
  with("lower salt", [](auto& h, auto& i) { h.salt = i.salt = std::string(32, 'a'); });
  // 612 bytes of plaintext need one chunk. Header and intent agree on 2, so the count has to be
  // checked against the size.
  with("chunks", [](auto& h, auto& i) { h.encrypted_chunk_count = i.encrypted_chunk_count = 2; });
  // One more than 1100006, the largest envelope entry count that the decryption intent test below
  // accepts.
  with("entries", [](auto& h, auto& i) { h.payload_entry_count = i.payload_entry_count = 1100007; });
  with("no payload", [](auto& h, auto& i) {
    h.payload_bytes = i.payload_bytes = 0;
    // 12 + 500 + 0 = 512 keeps the sum right, which leaves the empty payload as the reason for the
    // refusal.
    h.plaintext_bytes = i.plaintext_bytes = 512;
  });
  with("created not RFC 3339", [](auto& h, auto& i) { h.created_at = i.created_at = "yesterday"; });
  with("private false", [](auto& h, auto&) { h.private_inputs_omitted = false; });
  // Changes the header alone to a well-formed digest, so this case fails on the comparison with
  // the intent.
  with("pin differs", [](auto& h, auto&) { h.build_receipt_sha256 = std::string(64, 'B'); });
}

TEST(EnvelopeRecords, FilesOfExactly4096BytesAreRead) {
  dovevid::testing::TempHome home;
  auto intent = sample_intent();
  auto base = *serialize_record(intent);
  // Pad the confirmation until the file (with its line feed) is 4096 bytes, then one byte more.
  auto pad = [&](std::size_t file_size) {
    auto i = intent;
    i.confirmation += std::string(file_size - base.size() - 1, 'X');
    return i;
  };
  auto fits = pad(4096);  // JSON of 4095 bytes plus the line feed
  ASSERT_TRUE(write_envelope_intent(home.root(), kEnvelopeIntentName, kEnvelopeIntentStaging, fits));
  EXPECT_EQ(fs::file_size(home.root() / kEnvelopeIntentName), 4096u);
  EXPECT_EQ(*read_envelope_intent(home.root() / kEnvelopeIntentName), fits);
  // The target exists from the write above. It is refused even for a different intent, so a stored
  // record is never replaced.
  EXPECT_EQ(write_envelope_intent(home.root(), kEnvelopeIntentName, kEnvelopeIntentStaging, intent).error(),
            "Chromium GN 记录目标已存在，拒绝覆盖");
  // 4096 bytes of JSON fit by themselves, but the line feed makes 4097. The writer has to count
  // it, or it would store a file that its own reader refuses.
  EXPECT_EQ(write_envelope_intent(home.root(), "other.json", "other.partial", pad(4097)).error(),
            "Chromium GN 记录序列化结果超限");
  // Written directly because the record writer refuses this size. This way the reader's own limit
  // is reached.
  write_file(home.root() / "big.json", *serialize_record(pad(4097)) + "\n");
  EXPECT_EQ(read_envelope_intent(home.root() / "big.json").error(), "Chromium GN 记录类型或大小无效");
}

// ---- Paths and the walk

TEST(EnvelopePaths, PortableComponentsAndCanonicalPaths) {
  // Names that look like reserved Windows device names but are not: the match covers the whole
  // part before the dot, and COM0 is not in the list.
  for (auto c : {"CON_1", "COM0", "CONSOLE", ".gitignore", "a", "ab"}) EXPECT_TRUE(is_portable_path_component(c)) << c;
  EXPECT_TRUE(is_portable_path_component(std::string(255, 'a')));
  // Device names are reserved in either case and with an extension, and COM followed by a
  // superscript two counts as well. A dot or space at the end is refused because Windows drops it,
  // which would make two names one.
  for (auto c : {"CON", "con.txt", "LPT1.log", "COM\xC2\xB2", "dot.", "space ", "back\\slash", "", ".", "..", "a:b",
                 "tab\tname"})
    EXPECT_FALSE(is_portable_path_component(c)) << c;
  // The limit is 255 bytes for one component; the line with 255 above is the last length that
  // passes.
  EXPECT_FALSE(is_portable_path_component(std::string(256, 'a')));
  for (auto p : {"backup/x", "transfer-completion-receipt.json", "backup/a/b.c"}) EXPECT_TRUE(is_canonical_manifest_path(p));
  // A canonical path has the exact prefix "backup/" in lower case, at least one component after
  // it, no empty component and no slash at the end. The receipt is the one path accepted above
  // without that prefix.
  for (auto p : {"backup/", "backup//x", "backup/x/", "Backup/x", "backup/a\\b", "backup"})
    EXPECT_FALSE(is_canonical_manifest_path(p)) << p;
  // The leading "backup/" is dropped and the rest goes below the tree. The transfer receipt does
  // not enter the tree; it maps to the third argument itself.
  EXPECT_EQ(*resolve_decrypted_payload_path("backup/x/y.bin", "/t", "/r"), fs::path("/t/x/y.bin"));
  EXPECT_EQ(*resolve_decrypted_payload_path("transfer-completion-receipt.json", "/t", "/r"), fs::path("/r"));
  // Two messages keep two stages apart: a path without the right prefix is invalid, while one with
  // the prefix but an empty or climbing remainder is reported as unsafe.
  EXPECT_EQ(resolve_decrypted_payload_path("Backup/x", "/t", "/r").error(), "Chromium 转移解密执行载荷路径无效");
  EXPECT_EQ(resolve_decrypted_payload_path("backup", "/t", "/r").error(), "Chromium 转移解密执行载荷路径无效");
  EXPECT_EQ(resolve_decrypted_payload_path("backup/", "/t", "/r").error(), "Chromium 转移解密执行载荷路径不安全");
  EXPECT_EQ(resolve_decrypted_payload_path("backup/x/../y", "/t", "/r").error(), "Chromium 转移解密执行载荷路径不安全");
}

// A transfer folder with a `tree` and a receipt beside it, and the pins that describe it. The
// members are public because the case table calls them through a ManifestWalk reference, which
// protected access would not allow.
class ManifestWalk : public dovevid::testing::IsolatedTest {
 public:
  fs::path transfer() { return root() / "transfer"; }
  void file(const std::string& rel, std::string_view bytes = "x") {
    fs::create_directories((transfer() / "tree" / rel).parent_path());
    write_file(transfer() / "tree" / rel, bytes);
  }
  // Counts what is on disk now, so the tree has to be complete before the call. It also rewrites
  // the receipt each time; a test that wants another receipt must write it afterwards.
  EnvelopeSourcePins pins() {
    write_file(transfer() / "receipt.json", "{}\n");
    EnvelopeSourcePins p;
    p.expected_revision = kRevision;
    // The digest covers the stored bytes with their line feed. The receipt is 3 bytes long and is
    // counted neither in the entries nor in the bytes below.
    p.transfer_completion_receipt_sha256 = sha256_upper_hex("{}\n");
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(transfer() / "tree", ec); it != fs::recursive_directory_iterator();
         ++it) {
      ++p.transfer_entry_count;
      // is_regular_file() and file_size() both follow links, so a link to a file would add the
      // size of its target without the second test. Directories and links still count as entries.
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) p.transfer_bytes += it->file_size(ec);
    }
    return p;
  }
  // The creation time is fixed, so two walks over the same tree can be compared byte for byte.
  Result<EnvelopeManifestBuild> walk(const EnvelopeSourcePins& p) {
    return build_envelope_manifest(transfer(), "tree", "receipt.json", p, "2026-08-30T10:00:00+00:00");
  }
};

TEST_F(ManifestWalk, OneFileTree) {
  file("gen/a.txt", "ab");
  auto b = *walk(pins());
  // The pins count two entries, the folder and the file; the receipt is the third in the manifest.
  ASSERT_EQ(b.manifest.entries.size(), 3u);
  EXPECT_EQ(b.manifest.entries[0], (EnvelopeManifestEntry{"backup/gen", "directory", 0, ""}));
  EXPECT_EQ(b.manifest.entries[1].path, "backup/gen/a.txt");
  EXPECT_EQ(b.manifest.entries[2].path, "transfer-completion-receipt.json");
  // Folders have no content to seal, so the payload files are a.txt and the receipt: 2 + 3 = 5
  // bytes.
  ASSERT_EQ(b.payload_files.size(), 2u);
  EXPECT_EQ(b.manifest.payload_bytes, 5u);
  EXPECT_EQ(*serialize_envelope_manifest(walk(pins())->manifest), b.manifest_json);  // deterministic
}

TEST_F(ManifestWalk, EdgeList) {
  struct Case {
    // The deltas move the pins away from the real tree, so the same fixture also covers a size
    // that does not match the receipt.
    std::string name;
    std::function<void(ManifestWalk&)> make;
    std::string message;
    int entry_delta = 0;
    int byte_delta = 0;
  };
  // The first case needs a file system that tells upper from lower case, otherwise both names are
  // one file. An entry count that is too low is caught as an exceeded limit, while one that is too
  // high shows up as a mismatch of the totals.
  std::vector<Case> cases = {
      {"case collision", [](auto& w) { w.file("Args.gn"), w.file("args.gn"); },
       "Chromium 转移封装清单包含大小写冲突路径"},
      {"reserved name", [](auto& w) { w.file("d/con.txt"); }, "Chromium 转移封装清单路径无效"},
      {"trailing dot", [](auto& w) { w.file("name."); }, "Chromium 转移封装清单路径无效"},
      {"reverse solidus", [](auto& w) { w.file("a\\b"); }, "Chromium 转移封装清单路径无效"},
      {"invalid UTF-8", [](auto& w) { w.file("bad\xff"); }, "Chromium 转移封装清单路径不是有效 Unicode"},
      {"symbolic link",
       [](auto& w) {
         w.file("a");
         fs::create_symlink("a", w.transfer() / "tree" / "link");
       },
       "Chromium 转移封装源载荷包含重解析点"},
      {"FIFO",
       [](auto& w) {
         w.file("a");
         ASSERT_EQ(::mkfifo((w.transfer() / "tree" / "fifo").c_str(), 0600), 0);
       },
       "Chromium 转移封装源文件身份不安全"},
      {"one entry too many", [](auto& w) { w.file("a"), w.file("b"); }, "Chromium 转移封装源载荷条目超过收据上限", -1},
      {"one entry too few", [](auto& w) { w.file("a"); }, "Chromium 转移封装载荷物理规模与审计不一致", 1},
      {"bytes differ", [](auto& w) { w.file("a"); }, "Chromium 转移封装载荷物理规模与审计不一致", 0, 1},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty tree. A leftover from the case before could be refused first
    // and give the wrong message.
    fs::remove_all(transfer());
    fs::create_directories(transfer() / "tree");
    c.make(*this);
    // The pins are taken after the case made its files, and the delta is applied to that true
    // count.
    auto p = pins();
    p.transfer_entry_count += c.entry_delta;
    p.transfer_bytes += c.byte_delta;
    auto r = walk(p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
  // A tree path of 1024 bytes passes, 1025 fails.
  for (std::size_t length : {1024u, 1025u}) {
    // Folders of 200 characters and a slash add 201 each: five make 1005, and the file name fills
    // up with 19 or 20 characters. No component comes near 255, so only the total length decides.
    fs::remove_all(transfer());
    std::string rel;
    while (rel.size() + 201 < length) rel += std::string(200, 'd') + "/";
    rel += std::string(length - rel.size(), 'f');
    file(rel);
    auto r = walk(pins());
    EXPECT_EQ(r.has_value(), length == 1024) << length;
    if (!r) {
      EXPECT_EQ(r.error(), "Chromium 转移封装清单路径为空或超限");
    }
  }
  // A receipt not matching its pin, and one over 4096 bytes.
  fs::remove_all(transfer());
  file("a");
  auto p = pins();
  p.transfer_completion_receipt_sha256 = kHex64;
  EXPECT_EQ(walk(p).error(), "Chromium 转移封装源转移收据与 pin 不一致");
  // Restores the right digest. The receipt is replaced after this call, as pins() would write the
  // short one back.
  p = pins();
  write_file(transfer() / "receipt.json", std::string(4097, ' '));
  // The digest no longer matches either, so this message shows that the size is checked before the
  // digest is compared.
  EXPECT_EQ(walk(p).error(), "Chromium 转移封装源文件类型或容量无效");
}

TEST_F(ManifestWalk, StableReadRefusesFifoUnreadAndSeesDrift) {
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer. The call has to find out what it is
  // without blocking, or the test would hang here.
  EXPECT_EQ(hash_stable_source_file(root() / "fifo", 100).error(), "Chromium 转移封装源文件身份不安全");
  write_file(root() / "empty", "");
  // The limit is inclusive: an empty file passes with a limit of 0, while ten bytes with a limit
  // of 9 fail below.
  EXPECT_EQ(hash_stable_source_file(root() / "empty", 0)->sha256, sha256_upper_hex(""));
  write_file(root() / "ten", "0123456789");
  EXPECT_EQ(hash_stable_source_file(root() / "ten", 9).error(), "Chromium 转移封装源文件类型或容量无效");
  fs::create_directories(root() / "real");
  write_file(root() / "real" / "f", "x");
  fs::create_directory_symlink(root() / "real", root() / "via");
  // The last component is an ordinary file, but its parent is reached through a link. Links are
  // refused along the path and not just at its end.
  EXPECT_EQ(hash_stable_source_file(root() / "via" / "f", 9).error(), "Chromium 转移封装源文件身份不安全");
}

// finish() returns the digest and starts over, so one hasher serves many files in turn.
TEST(BlockHasher, DigestsPerFileInOrder) {
  BlockHasher h;
  std::string big(300000, 'q');
  h.feed(reinterpret_cast<const std::uint8_t*>(big.data()), big.size());
  EXPECT_EQ(h.finish(), sha256_upper_hex(big));
  // Called again with nothing fed in between: it gives the digest of empty input, which shows that
  // nothing of the first file is left.
  EXPECT_EQ(h.finish(), sha256_upper_hex(""));
  h.feed(reinterpret_cast<const std::uint8_t*>("abc"), 3);
  EXPECT_EQ(h.finish(), sha256_upper_hex("abc"));
}

// ---- The stream

class StreamTest : public ManifestWalk {
 protected:
  // Builds an intent by hand from a walked manifest. The order matters: the header is made from
  // the intent, so the counts, salt and nonce prefix have to be set before it is serialized, and
  // its digest and length are filled in last.
  EnvelopeIntent plan(const EnvelopeManifestBuild& b, const EnvelopeSourcePins& p) {
    EnvelopeIntent i = sample_intent();
    i.transfer_completion_receipt_sha256 = p.transfer_completion_receipt_sha256;
    i.payload_entry_count = b.manifest.payload_entry_count;
    i.payload_bytes = b.manifest.payload_bytes;
    i.manifest_sha256 = sha256_upper_hex(b.manifest_json);
    i.manifest_bytes = b.manifest_json.size();
    // 12 bytes of framing come before the manifest, and the payload files follow it. The chunk
    // count on the next line is derived from this sum.
    i.plaintext_bytes = 12 + i.manifest_bytes + i.payload_bytes;
    i.encrypted_chunk_count = envelope_chunk_count(i.plaintext_bytes);
    i.salt = random_upper_hex(16);
    i.nonce_prefix = random_upper_hex(16);
    auto header = *serialize_envelope_header(new_envelope_header(i));
    i.header_sha256 = sha256_upper_hex(header);
    // The encrypted size depends on the length of the header, so it cannot be worked out before
    // the header text exists.
    i.encrypted_bytes = *envelope_encrypted_bytes(i.plaintext_bytes, header.size());
    return i;
  }
  const std::string password = "twelve chars or more";
};

TEST_F(StreamTest, WritesOpensAndRefuses) {
  // 1500000 bytes are more than one chunk of 1048576, so this file crosses a chunk boundary on
  // writing and on reading. The empty file covers an entry that takes no bytes from the stream.
  file("a/b.bin", std::string(1500000, 'b'));
  file("a/empty", "");
  file("z", "zz");
  auto p = pins();
  // The same digests that plan() takes over from sample_intent(), so that pins and intent agree.
  p.input_tree_sha256 = p.output_tree_sha256 = p.build_receipt_sha256 = p.finalization_receipt_sha256 = kHex64;
  p.source_completion_receipt_sha256 = kHex64;
  p.expected_revision = kRevision;
  auto b = *walk(p);
  auto intent = plan(b, p);
  auto partial = root() / "env.partial";
  ASSERT_TRUE(write_envelope_stream(partial, intent, b, password));
  // The size planned before writing has to be exact, not an upper limit; it is stored in the
  // intent before the file exists.
  EXPECT_EQ(fs::file_size(partial), intent.encrypted_bytes);
  struct stat st{};
  ASSERT_EQ(::stat(partial.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Never over an existing file.
  EXPECT_EQ(write_envelope_stream(partial, intent, b, password).error(), "Chromium 转移封装暂存文件创建失败");
  // An intent whose header digest is not the rebuilt header's fails before any file exists.
  auto other = intent;
  other.header_sha256 = kHex64;
  EXPECT_EQ(write_envelope_stream(root() / "other.partial", other, b, password).error(),
            "Chromium 转移封装头与持久意图不一致");
  EXPECT_FALSE(fs::exists(root() / "other.partial"));

  auto header = *read_envelope_header(partial);
  // Returns the stored header bytes. They, and not a new serialization, are what the chunks were
  // authenticated with.
  EXPECT_EQ(*verify_envelope_header_digest(partial, intent), header.bytes);
  auto manifest = *authenticate_envelope_manifest(partial, header.header, header.bytes, password);
  EXPECT_EQ(manifest, b.manifest);
  EXPECT_TRUE(check_manifest_relations(manifest, header.header));
  // Another password gives the same message as a damaged chunk, so the caller cannot tell the two
  // apart.
  EXPECT_EQ(authenticate_envelope_manifest(partial, header.header, header.bytes, "another long password").error(),
            kEnvelopeAuthenticationFailed);
  auto out = root() / "target";
  // Creates just the parent. The partial tree itself must not exist, as the decryption creates it
  // and refuses one that is already there.
  fs::create_directories(out);
  ASSERT_TRUE(decrypt_envelope_stream(partial, header.header, header.bytes, manifest, password, out / "t.partial",
                                      out / "r.partial"));
  EXPECT_EQ(read_file(out / "t.partial" / "a" / "b.bin"), std::string(1500000, 'b'));
  EXPECT_EQ(read_file(out / "t.partial" / "z"), "zz");
  EXPECT_TRUE(fs::exists(out / "t.partial" / "a" / "empty"));
  EXPECT_EQ(read_file(out / "r.partial"), "{}\n");
  // The receipt path is new this time, so the refusal comes from the existing tree.
  EXPECT_EQ(decrypt_envelope_stream(partial, header.header, header.bytes, manifest, password, out / "t.partial",
                                    out / "r2.partial")
                .error(),
            "Chromium 转移解密执行暂存目标不安全");
}

TEST_F(StreamTest, DriftAfterTheManifestIsCaughtAtTheFileEnd) {
  file("a", std::string(10, 'a'));
  file("b", "b");
  auto p = pins();
  p.expected_revision = kRevision;
  auto b = *walk(p);
  auto intent = plan(b, p);
  // The hook is global to the process; clearing it keeps one set by another test from acting here.
  g_after_payload_file_read = nullptr;
  // With the size unchanged, the size check cannot notice it. The digest taken while the file is
  // sealed has to be compared with the one in the manifest.
  write_file(transfer() / "tree" / "a", std::string(10, 'c'));  // same size, other bytes
  EXPECT_EQ(write_envelope_stream(root() / "env.partial", intent, b, password).error(),
            "Chromium 转移封装加密期间源载荷发生漂移");
  EXPECT_TRUE(fs::exists(root() / "env.partial"));  // left for the stage to move aside
}

TEST_F(StreamTest, HeaderReaderEdges) {
  write_file(root() / "empty", "");
  EXPECT_EQ(read_envelope_header(root() / "empty").error(), "Chromium 转移封装头不完整");
  // 8 bytes of magic and 3 of the 4 length bytes. The reader needs 12 bytes before it can say
  // anything about the header.
  write_file(root() / "short", "QVCHRE01abc");
  EXPECT_EQ(read_envelope_header(root() / "short").error(), "Chromium 转移封装头长度不完整");
  write_file(root() / "magic", "QVCHRE02abcd");
  EXPECT_EQ(read_envelope_header(root() / "magic").error(), "Chromium 转移封装魔数无效");
  // The header length must lie between 1 and 65536. Nothing follows the length in these files, so
  // it is refused before any header byte is read.
  for (std::uint32_t h : {0u, 65537u}) {
    std::string bytes = "QVCHRE01";
    bytes.append(reinterpret_cast<const char*>(&h), 4);
    write_file(root() / "len", bytes);
    EXPECT_EQ(read_envelope_header(root() / "len").error(), "Chromium 转移封装头容量无效");
  }
  // A header padded with a space still parses, but its digest is not the intent's.
  auto intent = sample_intent();
  auto header = *serialize_envelope_header(new_envelope_header(intent));
  intent.header_sha256 = sha256_upper_hex(header);
  std::string padded = header + " ";
  std::uint32_t h = static_cast<std::uint32_t>(padded.size());
  std::string bytes = "QVCHRE01";
  bytes.append(reinterpret_cast<const char*>(&h), 4);
  // The text at the end is no valid frame. Reading the header must not touch it, so a header can
  // be inspected without a password.
  write_file(root() / "padded", bytes + padded + "damaged chunks are not looked at");
  // Reading alone does not prove that the header belongs to an intent. That takes the digest check
  // below, which sees the extra space.
  EXPECT_TRUE(read_envelope_header(root() / "padded"));
  EXPECT_EQ(verify_envelope_header_digest(root() / "padded", intent).error(), "Chromium 转移封装头摘要不一致");
}

// ---- The envelope root


TEST(EnvelopeRoot, IntentValidity) {
  EXPECT_TRUE(validate_envelope_intent(sample_intent()));
  auto lower_salt = sample_intent();
  lower_salt.salt = std::string(32, 'a');
  // The intent accepts a lower-case salt while validate_envelope_header refuses it, so the two
  // checks are not interchangeable.
  EXPECT_TRUE(validate_envelope_intent(lower_salt));
  // Each change is applied to a fresh copy. The limits are probed by one step: 15 and 17 digits
  // around 16, 1100007 entries, and 67108865 bytes of manifest, one more than 64 MiB.
  std::vector<std::pair<std::string, std::function<void(EnvelopeIntent&)>>> bad = {
      {"confirmation 15", [](auto& i) { i.confirmation.pop_back(); }},
      {"confirmation 17", [](auto& i) { i.confirmation += "A"; }},
      {"confirmation lower", [](auto& i) { i.confirmation.back() = 'f'; }},
      {"entries", [](auto& i) { i.payload_entry_count = 1100007; }},
      {"manifest", [](auto& i) { i.manifest_bytes = 67108865; }},
      {"payload 0", [](auto& i) { i.payload_bytes = 0; }},
      {"salt 31", [](auto& i) { i.salt.pop_back(); }},
      {"revision upper", [](auto& i) { i.expected_revision = std::string(40, 'C'); }},
      {"header lower", [](auto& i) { i.header_sha256 = std::string(64, 'a'); }},
      {"target name", [](auto& i) { i.target_name += "x"; }},
      {"format 2", [](auto& i) { i.format_version = 2; }},
      {"private false", [](auto& i) { i.private_inputs_omitted = false; }},
  };
  for (auto& [name, change] : bad) {
    auto i = sample_intent();
    change(i);
    EXPECT_EQ(validate_envelope_intent(i).error(), "Chromium 转移封装持久意图语义无效") << name;
  }
}

// The root is a closed world: apart from the names in the plan, the control files and a few failed
// items, no entry is tolerated.
TEST(EnvelopeRoot, ClosedWorldListingAndQuarantine) {
  dovevid::testing::TempHome home;
  fs::path root = home.root() / "envelope";
  fs::create_directories(root);
  auto plan = sample_intent();
  // The value returned is the number of failed items kept, so an empty root and one with just the
  // planned names both give 0.
  EXPECT_EQ(*check_envelope_root_entries(root, plan), 0u);
  for (const auto& n : {std::string(kEnvelopeLockName), plan.target_name, plan.partial_name, plan.receipt_name})
    write_file(root / n, "");
  EXPECT_EQ(*check_envelope_root_entries(root, plan), 0u);
  const std::string failed_prefix(kEnvelopeFailedPrefix);
  struct Case {
    std::string name;
    bool directory;
    std::string message;
  };
  // A failed item is a regular file named with the prefix, 32 lower-case hexadecimal digits and
  // the envelope suffix. Each name here breaks one part of that: unknown name, upper case, 31
  // digits, a folder, another suffix.
  for (const auto& c : std::vector<Case>{
           {"stray.txt", false, "Chromium 转移封装目标根含未受控条目"},
           {failed_prefix + std::string(32, 'A') + ".qvchromium", false, "Chromium 转移封装失败现场身份不安全"},
           {failed_prefix + std::string(31, 'a') + ".qvchromium", false, "Chromium 转移封装失败现场身份不安全"},
           {failed_prefix + std::string(32, 'a') + ".qvchromium", true, "Chromium 转移封装失败现场身份不安全"},
           {failed_prefix + std::string(32, 'a') + ".bin", false, "Chromium 转移封装失败现场名称无效"},
       }) {
    if (c.directory) fs::create_directory(root / c.name);
    else write_file(root / c.name, "");
    EXPECT_EQ(check_envelope_root_entries(root, plan).error(), c.message) << c.name;
    fs::remove_all(root / c.name);
  }
  // Leftovers move aside until two failed items are kept; the third stays where it is.
  plan.encrypted_bytes = 4;
  write_file(root / plan.partial_name, "12345");
  EXPECT_EQ(quarantine_interrupted_envelope(root, root / plan.partial_name, plan).error(),
            "Chromium 转移封装中断文件身份不安全，已原样保留");
  for (int n = 1; n <= 2; ++n) {
    write_file(root / plan.partial_name, "1234");
    EXPECT_TRUE(*quarantine_interrupted_envelope(root, root / plan.partial_name, plan));
    EXPECT_FALSE(fs::exists(root / plan.partial_name));
    EXPECT_EQ(*check_envelope_root_entries(root, plan), static_cast<std::uint64_t>(n));
  }
  write_file(root / plan.partial_name, "1234");
  EXPECT_EQ(quarantine_interrupted_envelope(root, root / plan.partial_name, plan).error(),
            "Chromium 转移封装失败现场已达保留上限");
  EXPECT_TRUE(fs::exists(root / plan.partial_name));
  fs::remove(root / plan.partial_name);
  // No leftover is not an error: the call succeeds and returns false, so it can run at every
  // start.
  EXPECT_FALSE(*quarantine_interrupted_envelope(root, root / plan.partial_name, plan));
  // Puts a third failed item there by hand, as the quarantine stops at two. The listing enforces
  // the same limit by itself.
  write_file(root / (failed_prefix + std::string(32, 'b') + ".qvchromium"), "");
  EXPECT_EQ(check_envelope_root_entries(root, plan).error(), "Chromium 转移封装失败现场超过保留上限");
}

// Goes through the encryption in its order: plan against the authorisation, write the partial
// file, rename it, hash it, write the receipt, verify. Verification is tried with a wrong receipt
// first.
TEST_F(StreamTest, PlanWriteCompleteAndVerify) {
  file("a/b.bin", std::string(3000, 'b'));
  auto p = pins();
  p.expected_revision = kRevision;
  p.input_tree_sha256 = p.output_tree_sha256 = p.build_receipt_sha256 = p.finalization_receipt_sha256 = kHex64;
  p.source_completion_receipt_sha256 = kHex64;
  auto b = *walk(p);
  EnvelopeAuthorisation a;
  a.pins = p;
  a.envelope_payload_entry_count = b.manifest.payload_entry_count;
  a.envelope_payload_bytes = b.manifest.payload_bytes;
  // The bounds for manifest and plaintext are set to the real sizes, so taking one byte off is
  // enough to be refused.
  a.manifest_bytes_upper_bound = b.manifest_json.size();
  a.plaintext_bytes_upper_bound = 12 + b.manifest_json.size() + b.manifest.payload_bytes;
  a.encrypted_bytes_upper_bound = UINT64_MAX;
  a.confirmation = "ENCRYPT-TRANSFERRED-AUTONINJA-BACKUP:" + kRevision + ":0123456789ABCDEF";
  auto salt = random_upper_hex(16), nonce = random_upper_hex(16);
  auto i = *plan_envelope_intent(a, b, "2026-08-30T10:00:00+00:00", salt, nonce, password);
  // Same inputs with another salt. The key and the header change with it, the size does not, as
  // the salt always has the same length.
  auto j = *plan_envelope_intent(a, b, "2026-08-30T10:00:00+00:00", random_upper_hex(16), nonce, password);
  EXPECT_NE(i.key_verifier_sha256, j.key_verifier_sha256);
  EXPECT_NE(i.header_sha256, j.header_sha256);
  EXPECT_EQ(i.encrypted_bytes, j.encrypted_bytes);
  auto tight = a;
  tight.plaintext_bytes_upper_bound -= 1;
  EXPECT_EQ(plan_envelope_intent(tight, b, "2026-08-30T10:00:00+00:00", salt, nonce, password).error(),
            "Chromium 转移封装实际明文超过预检授权");
  tight = a;
  // Authorises one byte more than there is, and that is refused too: the payload size has to match
  // exactly, unlike the upper bounds.
  tight.envelope_payload_bytes += 1;
  EXPECT_EQ(plan_envelope_intent(tight, b, "2026-08-30T10:00:00+00:00", salt, nonce, password).error(),
            "Chromium 转移封装实际清单超过预检授权");

  fs::path env = root() / "envelope";
  fs::create_directories(env);
  ASSERT_TRUE(write_envelope_stream(env / i.partial_name, i, b, password));
  // The rename gives the file its final name before the receipt is written. A receipt under the
  // planned name therefore speaks of an envelope that is already in place.
  fs::rename(env / i.partial_name, env / i.target_name);
  auto digest = *hash_stable_source_file(env / i.target_name, i.encrypted_bytes);
  EnvelopeCompletionReceipt r;
  r.policy_revision = std::string(kEncryptionPolicyRevision);
  // A fraction of a second is accepted in the time stamp.
  r.completed_at = "2026-08-30T10:05:00.5+00:00";
  r.expected_revision = i.expected_revision;
  r.input_tree_sha256 = r.output_tree_sha256 = r.build_receipt_sha256 = r.finalization_receipt_sha256 = kHex64;
  r.source_completion_receipt_sha256 = kHex64;
  r.transfer_completion_receipt_sha256 = i.transfer_completion_receipt_sha256;
  r.payload_entry_count = i.payload_entry_count;
  r.payload_bytes = i.payload_bytes;
  r.manifest_sha256 = i.manifest_sha256;
  r.manifest_bytes = i.manifest_bytes;
  r.plaintext_bytes = i.plaintext_bytes;
  r.encrypted_chunk_count = i.encrypted_chunk_count;
  r.encrypted_bytes = i.encrypted_bytes;
  r.header_sha256 = i.header_sha256;
  // A correct digest in the wrong case. The receipt writer stores it, and the verification is what
  // refuses it, so writing a receipt proves nothing about its content.
  r.envelope_sha256 = ascii_lower(digest.sha256);
  r.confirmation = i.confirmation;
  ASSERT_TRUE(write_envelope_completion_receipt(env, "lower.json", "lower.partial", r));
  auto lower = i;
  lower.receipt_name = "lower.json";
  EXPECT_EQ(verify_envelope_completion(env, lower).error(), "Chromium 转移封装完成收据语义无效");
  r.envelope_sha256 = digest.sha256;
  ASSERT_TRUE(write_envelope_completion_receipt(env, i.receipt_name, i.receipt_partial_name, r));
  auto v = *verify_envelope_completion(env, i);
  EXPECT_EQ(v.receipt, r);
  EXPECT_EQ(v.receipt_sha256, sha256_upper_hex(read_file(env / i.receipt_name)));
  // One byte less leaves the receipt itself valid; the size of the file is what gives it away.
  fs::resize_file(env / i.target_name, i.encrypted_bytes - 1);
  EXPECT_EQ(verify_envelope_completion(env, i).error(), "Chromium 转移封装完成文件容量不一致");
}

TEST(DecryptionIntent, DerivationAndValidity) {
  EnvelopeHeader h = new_envelope_header(sample_intent());
  // The digests are given different letters, so that a mix-up between two fields would show in the
  // derived intent.
  h.source_completion_receipt_sha256 = std::string(64, 'B');
  h.transfer_completion_receipt_sha256 = std::string(64, 'C');
  EnvelopeManifest m;
  // Each step takes off one receipt. All 4 entries hold 20 bytes; without the transfer receipt 3
  // entries and 18 bytes are left, and without the backup receipt as well 2 entries and 15 bytes.
  m.entries = {{"backup/a", "file", 10, kHex64},
               {"backup/b", "file", 5, kHex64},
               {std::string(kBackupReceiptManifestPath), "file", 3, std::string(64, 'B')},
               {std::string(kManifestReceiptPath), "file", 2, std::string(64, 'C')}};
  m.payload_bytes = 20;
  h.payload_entry_count = 4;
  h.payload_bytes = 20;
  EnvelopeCompletionReceipt r;
  r.encrypted_bytes = 999;
  r.envelope_sha256 = std::string(64, 'E');
  const std::string confirmation = "DECRYPT-TRANSFERRED-AUTONINJA-BACKUP:" + kRevision + ":0123456789ABCDEF";
  auto i = *derive_decryption_intent(h, m, r, std::string(64, 'D'), confirmation);
  EXPECT_EQ(i.transfer_entry_count, 3u);
  EXPECT_EQ(i.archive_entry_count, 2u);
  EXPECT_EQ(i.transfer_bytes, 18u);
  EXPECT_EQ(i.archive_bytes, 15u);
  // The tail is the first 16 characters of the source completion receipt digest, here B. The
  // transfer receipt's digest would have given C.
  EXPECT_EQ(i.target_name, ".dovevid-autoninja-transfer-" + kRevision + "-BBBBBBBBBBBBBBBB");
  EXPECT_TRUE(validate_decryption_intent(i));
  auto text = *serialize_record(i);
  EXPECT_EQ(*parse_decryption_intent(text), i);
  EXPECT_FALSE(decryption_intent_ne(*parse_decryption_intent(text), i));

  auto only_receipt = m;
  // Leaves just the two receipts, 3 + 2 = 5 bytes. Nothing remains for the archive, and an archive
  // without entries is refused.
  only_receipt.entries.erase(only_receipt.entries.begin(), only_receipt.entries.begin() + 2);
  only_receipt.payload_bytes = 5;
  EXPECT_EQ(derive_decryption_intent(h, only_receipt, r, std::string(64, 'D'), confirmation).error(),
            "Chromium 转移解密执行归档规模无效");
  auto dir_receipt = m;
  // Path and digest are still right, but a receipt has to be a file for its content to be checked.
  dir_receipt.entries[2].kind = "directory";
  EXPECT_EQ(derive_decryption_intent(h, dir_receipt, r, std::string(64, 'D'), confirmation).error(),
            "Chromium 转移解密执行清单收据关系无效");

  // Besides format and case, the counts are checked against each other: the envelope holds one
  // entry more than the transfer, so equal counts are refused.
  std::vector<std::pair<std::string, std::function<void(DecryptionIntent&)>>> bad = {
      {"lower tail", [](auto& x) { x.confirmation.back() = 'f'; }},
      {"fourth part", [](auto& x) { x.confirmation += ":X"; }},
      {"entries equal", [](auto& x) { x.envelope_payload_entry_count = x.transfer_entry_count; }},
      {"format 2", [](auto& x) { x.format_version = 2; }},
      {"digest lower", [](auto& x) { x.envelope_sha256 = std::string(64, 'e'); }},
  };
  for (auto& [name, change] : bad) {
    auto x = i;
    change(x);
    EXPECT_EQ(validate_decryption_intent(x).error(), "Chromium 转移解密执行意图语义无效") << name;
  }
  auto names = i;
  // The tail of the name in lower case. It is a well-formed name but not the derived one, and it
  // has a message of its own.
  names.target_name = ".dovevid-autoninja-transfer-" + kRevision + "-bbbbbbbbbbbbbbbb";
  EXPECT_EQ(validate_decryption_intent(names).error(), "Chromium 转移解密执行意图确认值无效");
  // The largest shape passes; one archive entry more does not.
  auto big = i;
  // The three counts differ by one receipt each: 1100004, 1100005 and 1100006.
  big.archive_entry_count = 1100004;
  big.transfer_entry_count = 1100005;
  big.envelope_payload_entry_count = 1100006;
  EXPECT_TRUE(validate_decryption_intent(big));
  big.archive_entry_count = 1100005;
  EXPECT_FALSE(validate_decryption_intent(big));
}

// ---- A finished envelope root, the encryption audit and the option readers


class FinishedEnvelope : public StreamTest {
 protected:
  struct Made {
    fs::path root;
    EnvelopeIntent intent;
    std::string receipt_pin;
  };
  Made make() {
    file("a/b.bin", std::string(5000, 'b'));
    auto p = pins();
    p.expected_revision = kRevision;
    p.input_tree_sha256 = p.output_tree_sha256 = p.build_receipt_sha256 = p.finalization_receipt_sha256 = kHex64;
    p.source_completion_receipt_sha256 = kHex64;
    auto b = *walk(p);
    EnvelopeAuthorisation a;
    a.pins = p;
    a.envelope_payload_entry_count = b.manifest.payload_entry_count;
    a.envelope_payload_bytes = b.manifest.payload_bytes;
    // No limit in effect, so the planning cannot fail on size and the tests are about what comes
    // after it.
    a.manifest_bytes_upper_bound = a.plaintext_bytes_upper_bound = a.encrypted_bytes_upper_bound = UINT64_MAX;
    a.confirmation = "ENCRYPT-TRANSFERRED-AUTONINJA-BACKUP:" + kRevision + ":0123456789ABCDEF";
    auto i = *plan_envelope_intent(a, b, "2026-08-30T10:00:00+00:00", random_upper_hex(16), random_upper_hex(16),
                                   password);
    fs::path env = root() / "envelope";
    fs::create_directories(env);
    // The audit requires an existing lock file and does not create one. Without this line it would
    // refuse the root.
    write_file(env / std::string(kEnvelopeLockName), "");
    EXPECT_TRUE(write_envelope_stream(env / i.partial_name, i, b, password));
    fs::rename(env / i.partial_name, env / i.target_name);
    EnvelopeCompletionReceipt r;
    r.policy_revision = std::string(kEncryptionPolicyRevision);
    r.completed_at = "2026-08-30T10:05:00+00:00";
    r.expected_revision = i.expected_revision;
    r.input_tree_sha256 = r.output_tree_sha256 = r.build_receipt_sha256 = r.finalization_receipt_sha256 = kHex64;
    r.source_completion_receipt_sha256 = kHex64;
    r.transfer_completion_receipt_sha256 = i.transfer_completion_receipt_sha256;
    r.payload_entry_count = i.payload_entry_count;
    r.payload_bytes = i.payload_bytes;
    r.manifest_sha256 = i.manifest_sha256;
    r.manifest_bytes = i.manifest_bytes;
    r.plaintext_bytes = i.plaintext_bytes;
    r.encrypted_chunk_count = i.encrypted_chunk_count;
    r.encrypted_bytes = i.encrypted_bytes;
    r.header_sha256 = i.header_sha256;
    r.envelope_sha256 = hash_stable_source_file(env / i.target_name, i.encrypted_bytes)->sha256;
    r.confirmation = i.confirmation;
    EXPECT_TRUE(write_envelope_completion_receipt(env, i.receipt_name, i.receipt_partial_name, r));
    // The digest is taken over the file as stored, line feed included, since that is what the
    // audit compares with the pin.
    return {env, i, sha256_upper_hex(read_file(env / i.receipt_name))};
  }
  Result<ChromiumAutoninjaTransferEncryptionAuditReport> audit(const Made& m) {
    return audit_transfer_encryption(m.root.string(), m.intent.expected_revision,
                                     m.intent.transfer_completion_receipt_sha256, m.receipt_pin);
  }
};

TEST_F(FinishedEnvelope, AuditPassesAndRefuses) {
  auto m = make();
  auto r = *audit(m);
  auto json = to_json(r);
  EXPECT_EQ(json["completedEnvelopeCount"], 1);
  EXPECT_EQ(json["failedEnvelopeCount"], 0);
  EXPECT_EQ(json["envelopeCompletionReceiptSha256"], m.receipt_pin);
  // The report is read by others as JSON, so the number of members and the first key are held
  // fixed. A new field has to be added here too.
  EXPECT_EQ(json.size(), 33u);
  EXPECT_EQ(json.begin().key(), "formatVersion");
  EXPECT_EQ(audit_transfer_encryption(m.root.string(), m.intent.expected_revision,
                                      m.intent.transfer_completion_receipt_sha256, kHex64)
                .error(),
            "Chromium 转移封装审计完成收据与 pin 不一致");
  // A space at the end makes it another path; it must not be trimmed into the one that exists.
  EXPECT_EQ(audit_transfer_encryption(m.root.string() + " ", m.intent.expected_revision,
                                      m.intent.transfer_completion_receipt_sha256, m.receipt_pin)
                .error(),
            "Chromium 转移封装审计要求现有、本地、普通绝对目录");
  {
    // Held in a scope of its own, so the lock is released before the next audit.
    auto held = acquire_envelope_lock(m.root);
    ASSERT_TRUE(held);
    EXPECT_EQ(audit(m).error(), "Chromium 转移封装审计被活动写者占用");
  }
  // An intent in the root means that an encryption has not been concluded, even when envelope and
  // receipt are complete.
  write_file(m.root / std::string(kEnvelopeIntentName), "{}");
  EXPECT_EQ(audit(m).error(), "Chromium 转移封装审计发现未收敛执行现场");
  fs::remove(m.root / std::string(kEnvelopeIntentName));
  {
    // One byte too many already fails on the size limit given to the hashing. One byte too few
    // passes that limit and is caught below as a ciphertext that does not match.
    std::ofstream grow(m.root / m.intent.target_name, std::ios::app);
    grow << "x";
  }
  EXPECT_EQ(audit(m).error(), "Chromium 转移封装源文件类型或容量无效");
  fs::resize_file(m.root / m.intent.target_name, m.intent.encrypted_bytes - 1);
  EXPECT_EQ(audit(m).error(), "Chromium 转移封装审计密文身份不一致");
  // The envelope is still one byte short at this point. The message about the lock shows that the
  // lock is checked first.
  fs::remove(m.root / std::string(kEnvelopeLockName));
  EXPECT_EQ(audit(m).error(), "Chromium 转移封装审计要求现有的普通执行锁");
}

TEST_F(FinishedEnvelope, AuthorisationBindsThePreflightReport) {
  auto m = make();
  const auto a = *audit(m);
  // Copies from the audit the values that a decryption preflight reports, so the report agrees
  // with the envelope until a test changes it.
  ChromiumAutoninjaTransferDecryptionPreflightReport report;
  report.expected_revision = a.expected_revision;
  report.input_tree_sha256 = a.input_tree_sha256;
  report.output_tree_sha256 = a.output_tree_sha256;
  report.build_receipt_sha256 = a.build_receipt_sha256;
  report.finalization_receipt_sha256 = a.finalization_receipt_sha256;
  report.source_completion_receipt_sha256 = a.source_completion_receipt_sha256;
  report.transfer_completion_receipt_sha256 = a.transfer_completion_receipt_sha256;
  report.envelope_payload_entry_count = a.envelope_payload_entry_count;
  report.envelope_payload_bytes = a.envelope_payload_bytes;
  report.manifest_sha256 = a.manifest_sha256;
  report.manifest_bytes = a.manifest_bytes;
  report.encrypted_chunk_count = a.encrypted_chunk_count;
  report.encrypted_bytes = a.encrypted_bytes;
  report.envelope_sha256 = a.envelope_sha256;
  auto authorise = [&](const ChromiumAutoninjaTransferDecryptionPreflightReport& r, std::string_view pw) {
    return authorize_envelope_for_decryption(m.root.string(), m.intent.expected_revision,
                                             m.intent.transfer_completion_receipt_sha256, m.receipt_pin, pw, r);
  };
  auto auth = authorise(report, password);
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_EQ(auth->receipt_sha256, m.receipt_pin);
  EXPECT_EQ(auth->envelope_path, m.root / m.intent.target_name);
  // The whole listing is recorded and not just the envelope, so that a later check can also notice
  // a file that was added.
  EXPECT_EQ(auth->envelope_root_listing,
            (std::set<std::string>{std::string(kEnvelopeLockName), m.intent.target_name, m.intent.receipt_name}));
  EXPECT_EQ(auth->envelope_root_key, fs::canonical(m.root).string());
  EXPECT_EQ(sha256_upper_hex(auth->header_bytes), auth->receipt.header_sha256);
  EXPECT_EQ(auth->manifest.entries.size(), auth->header.payload_entry_count);
  EXPECT_TRUE(verify_source_envelope_unchanged(m.root, *auth));

  EXPECT_EQ(authorise(report, "another password entirely").error(), "Chromium 转移封装密码或密文认证失败");
  auto moved = report;
  // One field off by one in an otherwise matching report: the decryption may run just for the
  // envelope that was preflighted.
  moved.manifest_bytes += 1;
  EXPECT_EQ(authorise(moved, password).error(), "Chromium 转移解密执行源封装与预检授权发生漂移");
  write_file(m.root / std::string(kEnvelopeIntentStaging), "{}");
  EXPECT_EQ(authorise(report, password).error(), "Chromium 转移解密执行源封装现场未收敛");
  // The authorisation taken earlier no longer holds, although envelope and receipt are untouched.
  // The new file in the root is enough.
  EXPECT_EQ(verify_source_envelope_unchanged(m.root, *auth).error(), "Chromium 转移解密执行期间源封装发生漂移");
}

TEST(EnvelopeOptions, ReaderTables) {
  const std::string rev(40, 'a'), pin(64, 'A');
  // Puts the program name and a switch in front, so that the cases list just the options behind
  // them.
  auto args = [](std::vector<std::string> rest) {
    std::vector<std::string> all{"dovevid", "--switch"};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  const std::string enc = "ENCRYPT-TRANSFERRED-AUTONINJA-BACKUP:" + rev + ":0123456789ABCDEF";
  const std::string dec = "DECRYPT-TRANSFERRED-AUTONINJA-BACKUP:" + rev + ":0123456789ABCDEF";
  struct Case {
    std::string name;
    std::function<Status(const std::vector<std::string>&)> reader;
    std::vector<std::string> arguments;
    std::string message;  // empty: read
  };
  // The readers return different option types. These wrappers reduce them to success or message,
  // so one table can drive them all.
  auto encryption = [](const auto& a) -> Status {
    auto r = parse_cli_chromium_autoninja_backup_transfer_encryption(a);
    return r ? ok() : fail(r.error());
  };
  auto enc_preflight = [](const auto& a) -> Status {
    auto r = parse_cli_chromium_autoninja_backup_transfer_encryption_preflight(a);
    return r ? ok() : fail(r.error());
  };
  auto enc_audit = [](const auto& a) -> Status {
    auto r = parse_cli_chromium_autoninja_backup_transfer_encryption_audit(a);
    return r ? ok() : fail(r.error());
  };
  auto dec_preflight = [](const auto& a) -> Status {
    auto r = parse_cli_chromium_autoninja_backup_transfer_decryption_preflight(a);
    return r ? ok() : fail(r.error());
  };
  auto decryption = [](const auto& a) -> Status {
    auto r = parse_cli_chromium_autoninja_backup_transfer_decryption(a);
    return r ? ok() : fail(r.error());
  };
  const std::vector<std::string> enc_full{"--transfer-root", "/t", "--envelope-root", "/e", "--expected-revision", rev,
                                          "--expected-transfer-completion-receipt-sha256", pin, "--confirmation", enc};
  const std::vector<std::string> dec_base{"--envelope-root", "/e", "--restore-root", "/r", "--expected-revision", rev,
                                          "--expected-transfer-completion-receipt-sha256", pin,
                                          "--expected-envelope-completion-receipt-sha256", pin};
  auto plus = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Several cases break more than one rule, so they also fix the order of the checks: the missing
  // password flag is named before the missing revision, and a malformed value before a missing
  // root. --password-stdin is a bare flag for three of the readers, while the encryption preflight
  // treats it like an option that takes a value. An option name in the place of a value counts as
  // an empty value.
  std::vector<Case> cases = {
      {"encryption, flag last", encryption, plus(enc_full, {"--password-stdin"}), ""},
      {"encryption, flag twice", encryption, plus(enc_full, {"--password-stdin", "--password-stdin"}),
       "参数 --password-stdin 不能重复"},
      {"encryption, neither flag nor revision", encryption, {"--confirmation", enc},
       "Chromium autoninja 转移加密执行必须显式指定 --password-stdin"},
      {"encryption, no revision", encryption, {"--password-stdin"},
       "Chromium autoninja 转移加密执行必须显式指定 --expected-revision"},
      {"encryption, decryption prefix", encryption,
       {"--password-stdin", "--expected-revision", rev, "--confirmation", dec},
       "参数 --confirmation 必须与转移加密预检返回的确认值格式一致"},
      {"encryption, require-ready", encryption, plus(enc_full, {"--require-ready", "x"}), "不支持的参数：--require-ready"},
      {"preflight, password flag last", enc_preflight, {"--password-stdin"}, "参数 --password-stdin 缺少值"},
      {"preflight, password flag with value", enc_preflight, {"--password-stdin", "x"},
       "不支持的参数：--password-stdin"},
      {"audit, missing root", enc_audit, {"--expected-revision", rev},
       "Chromium autoninja 转移加密审计必须显式指定 --envelope-root"},
      {"audit, lower digest", enc_audit, {"--expected-envelope-completion-receipt-sha256", std::string(64, 'a')},
       "参数 --expected-envelope-completion-receipt-sha256 必须是 64 位大写十六进制"},
      {"decryption preflight", dec_preflight, plus(dec_base, {"--password-stdin", "--require-ready"}), ""},
      {"decryption audit label", dec_preflight, {"--password-stdin"},
       "Chromium autoninja 转移解密预检必须显式指定 --envelope-root"},
      {"root followed by option", dec_preflight, {"--envelope-root", "--restore-root", "/r"},
       "参数 --envelope-root 的值不能为空"},
      {"decryption", decryption, plus(dec_base, {"--password-stdin", "--confirmation", dec}), ""},
      {"decryption 15", decryption, plus(dec_base, {"--password-stdin", "--confirmation", dec.substr(0, dec.size() - 1)}),
       "参数 --confirmation 必须与转移解密预检返回的确认值格式一致"},
      {"decryption lower", decryption,
       plus(dec_base, {"--password-stdin", "--confirmation", dec.substr(0, dec.size() - 1) + "f"}),
       "参数 --confirmation 必须与转移解密预检返回的确认值格式一致"},
      {"decryption other revision", decryption,
       plus(dec_base, {"--password-stdin", "--confirmation",
                       "DECRYPT-TRANSFERRED-AUTONINJA-BACKUP:" + std::string(40, 'b') + ":0123456789ABCDEF"}),
       "参数 --confirmation 必须与转移解密预检返回的确认值格式一致"},
  };
  for (const auto& c : cases) {
    auto r = c.reader(args(c.arguments));
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    } else {
      // ASSERT, because reading error() from a successful result would have no meaning.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.message) << c.name;
    }
  }
}

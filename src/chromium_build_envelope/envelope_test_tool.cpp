// Drives the envelope code from the independent codec's tests: seals a transfer-shaped tree, opens an
// envelope into a partial tree, derives keys for the vectors and runs the password reader. The password
// always comes from standard input; nothing here prints it.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <unistd.h>

#include "base/digest.hpp"
#include "base/encoding.hpp"
#include "base/time.hpp"
#include "chromium_build_envelope/envelope_authenticate.hpp"
#include "chromium_build_envelope/envelope_crypto.hpp"
#include "chromium_build_envelope/envelope_manifest.hpp"
#include "chromium_build_envelope/envelope_root.hpp"
#include "chromium_build_envelope/envelope_stream.hpp"
#include "chromium_build_envelope/password_input.hpp"

using namespace dovevid;
using namespace dovevid::chromium_build_envelope;
namespace fs = std::filesystem;

namespace {

// Errors go to standard output with exit code 1, on the same stream as a result, so a caller has
// to tell them apart by the exit code. Only the usage text goes to standard error, with code 2.
int failed(const std::string& message) {
  std::cout << message << "\n";
  return 1;
}

// Standard input as it is, into secret memory (the vectors feed the password rule bytes the reader refuses).
SecretText raw_stdin() {
  // Reading stops at end of input, at a read error or when the buffer is full. Unlike the password
  // reader, this keeps a trailing line feed as part of the password, so "abc" and "abc\n" differ
  // here.
  SecretText text(4096);
  std::size_t used = 0;
  while (used < text.capacity()) {
    ssize_t n = ::read(0, text.data() + used, text.capacity() - used);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  // Shrinks the text to the bytes read, so that view() does not hand the unused rest of the buffer
  // to key derivation.
  text.resize(used);
  return text;
}

// The first match wins. The loop stops one short of the end, so a name given last without a value
// yields the fallback. Callers evaluate the fallback before the call, even when the option is
// present.
std::string arg(int argc, char** argv, std::string_view name, std::string fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return fallback;
}

// Takes the source root, the tree and receipt names below it, and the partial file's path, with
// options after them. The steps depend on each other: the pins feed the manifest, the manifest's
// sizes feed the intent, the header is made from the intent, and the stream is written last.
int seal(int argc, char** argv) {
  fs::path root = argv[2];
  std::string dir = argv[3], receipt = argv[4];
  fs::path partial = argv[5];
  auto password = raw_stdin();
  EnvelopeSourcePins pins;
  // The pins are fixed text, and the five digests use different digits, so two swapped fields can
  // be told apart in the printed record. Only the transfer receipt's digest is taken from a real
  // file.
  pins.expected_revision = std::string(40, 'a');
  pins.input_tree_sha256 = std::string(64, '1');
  pins.output_tree_sha256 = std::string(64, '2');
  pins.build_receipt_sha256 = std::string(64, '3');
  pins.finalization_receipt_sha256 = std::string(64, '4');
  pins.source_completion_receipt_sha256 = std::string(64, '5');
  auto rd = hash_stable_source_file(root / receipt, 4096);
  if (!rd) return failed(rd.error());
  pins.transfer_completion_receipt_sha256 = rd->sha256;
  std::error_code ec;
  // Directories count as entries but add no bytes: one subdirectory holding files of 10 and 20
  // bytes gives 3 entries and 30 bytes. The top directory itself is not counted.
  for (auto it = fs::recursive_directory_iterator(root / dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    ++pins.transfer_entry_count;
    if (it->is_regular_file()) pins.transfer_bytes += it->file_size();
  }
  // The manifest and the intent share this one value; asking the clock twice could give them
  // different times.
  std::string created = arg(argc, argv, "--created-at", format_rfc3339(now_utc()));
  auto build = build_envelope_manifest(root, dir, receipt, pins, created);
  if (!build) return failed(build.error());
  EnvelopeIntent i;
  i.policy_revision = std::string(kEncryptionPolicyRevision);
  i.created_at = created;
  i.expected_revision = pins.expected_revision;
  i.input_tree_sha256 = pins.input_tree_sha256;
  i.output_tree_sha256 = pins.output_tree_sha256;
  i.build_receipt_sha256 = pins.build_receipt_sha256;
  i.finalization_receipt_sha256 = pins.finalization_receipt_sha256;
  i.source_completion_receipt_sha256 = pins.source_completion_receipt_sha256;
  i.transfer_completion_receipt_sha256 = pins.transfer_completion_receipt_sha256;
  i.payload_entry_count = build->manifest.payload_entry_count;
  i.payload_bytes = build->manifest.payload_bytes;
  i.manifest_sha256 = sha256_upper_hex(build->manifest_json);
  i.manifest_bytes = build->manifest_json.size();
  // With a 500-byte manifest and 1000 bytes of payload this is 1512. The chunk count and the
  // encrypted size both follow from it, so it must be set before them.
  i.plaintext_bytes = 12 + i.manifest_bytes + i.payload_bytes;
  i.encrypted_chunk_count = envelope_chunk_count(i.plaintext_bytes);
  // Salt, nonce prefix and creation time are what seal() itself varies between runs; passing all
  // three options fixes them.
  i.salt = arg(argc, argv, "--salt", random_upper_hex(16));
  i.nonce_prefix = arg(argc, argv, "--nonce", random_upper_hex(16));
  // The header is built from the intent as it stands here. Fields assigned further down, such as
  // its own digest and the encrypted size, need the serialised header first and so cannot be part
  // of it.
  auto header = serialize_envelope_header(new_envelope_header(i));
  if (!header) return failed(header.error());
  i.header_sha256 = sha256_upper_hex(*header);
  auto size = envelope_encrypted_bytes(i.plaintext_bytes, header->size());
  if (!size) return failed(size.error());
  i.encrypted_bytes = *size;
  i.confirmation = std::string(kEncryptConfirmationPrefix) + ":" + i.expected_revision + ":0123456789ABCDEF";
  auto names = envelope_plan_names(i.expected_revision, i.transfer_completion_receipt_sha256);
  i.target_name = names.target_name;
  i.partial_name = names.partial_name;
  i.receipt_name = names.receipt_name;
  i.receipt_partial_name = names.receipt_partial_name;
  i.key_verifier_sha256 = std::string(64, 'A');
  if (auto written = write_envelope_stream(partial, i, *build, password.view()); !written) return failed(written.error());
  // Without this exact value the sealed file stays at the partial path and no receipt is written.
  if (arg(argc, argv, "--finish", "") == "yes") {
    // A finished envelope root: the lock, the envelope under its name and its completion receipt.
    fs::path root = partial.parent_path();
    std::error_code ec;
    // In this block root is the directory of the partial file and hides the source root above, so
    // the envelope, lock and receipt end up side by side.
    fs::rename(partial, root / i.target_name, ec);
    if (ec) return failed("rename");
    // Append mode creates the file when it is missing and leaves existing content alone.
    if (FILE* lock = std::fopen((root / std::string(kEnvelopeLockName)).c_str(), "a")) std::fclose(lock);
    EnvelopeCompletionReceipt r;
    r.policy_revision = i.policy_revision;
    r.completed_at = format_rfc3339(now_utc());
    r.expected_revision = i.expected_revision;
    r.input_tree_sha256 = i.input_tree_sha256;
    r.output_tree_sha256 = i.output_tree_sha256;
    r.build_receipt_sha256 = i.build_receipt_sha256;
    r.finalization_receipt_sha256 = i.finalization_receipt_sha256;
    r.source_completion_receipt_sha256 = i.source_completion_receipt_sha256;
    r.transfer_completion_receipt_sha256 = i.transfer_completion_receipt_sha256;
    r.payload_entry_count = i.payload_entry_count;
    r.payload_bytes = i.payload_bytes;
    r.manifest_sha256 = i.manifest_sha256;
    r.manifest_bytes = i.manifest_bytes;
    r.plaintext_bytes = i.plaintext_bytes;
    r.encrypted_chunk_count = i.encrypted_chunk_count;
    r.encrypted_bytes = i.encrypted_bytes;
    r.header_sha256 = i.header_sha256;
    // Hashes the file under its final name, so the receipt records what is on disk.
    auto digest = hash_stable_source_file(root / i.target_name, i.encrypted_bytes);
    if (!digest) return failed(digest.error());
    r.envelope_sha256 = digest->sha256;
    r.confirmation = i.confirmation;
    // The receipt comes last: once it exists, the envelope has already been renamed and hashed.
    if (auto w = write_envelope_completion_receipt(root, i.receipt_name, i.receipt_partial_name, r); !w)
      return failed(w.error());
  }
  std::cout << *serialize_record(i) << "\n";
  return 0;
}

// The order matters: the manifest is authenticated and then compared with the header before the
// decrypting call receives the output arguments. The password is needed for both passes over the
// envelope, so it stays alive throughout.
int open_envelope(char** argv) {
  auto password = raw_stdin();
  auto header = read_envelope_header(argv[2]);
  if (!header) return failed(header.error());
  auto manifest = authenticate_envelope_manifest(argv[2], header->header, header->bytes, password.view());
  if (!manifest) return failed(manifest.error());
  if (auto r = check_manifest_relations(*manifest, header->header); !r) return failed(r.error());
  if (auto r = decrypt_envelope_stream(argv[2], header->header, header->bytes, *manifest, password.view(), argv[3], argv[4]);
      !r)
    return failed(r.error());
  std::cout << "ok\n";
  return 0;
}

// Prints the derived key and its verifier in one line, separated by a space, for comparison with
// the vectors.
int key(char** argv) {
  auto password = raw_stdin();
  auto salt = hex_decode(argv[2]);
  if (!salt) return failed("salt");
  std::vector<std::uint8_t> bytes(salt->begin(), salt->end());
  auto k = derive_envelope_key(password.view(), bytes);
  if (!k) return failed(k.error());
  std::cout << hex_upper(std::span<const std::uint8_t>(k->data(), k->size())) << " " << envelope_key_verifier(*k) << "\n";
  return 0;
}

// Uses the real reader, so "abc\n" reports size 3. A password that is read but breaks the rule
// still prints "ok" and exits 0, with the rule's message as the last field; only a reader failure
// exits 1.
int password() {
  auto p = read_transfer_password_from_stdin();
  if (!p) return failed(p.error());
  auto rule = check_envelope_password(p->view());
  std::cout << "ok " << p->size() << " " << sha256_upper_hex(p->view()) << " " << (rule ? "rule-ok" : rule.error()) << "\n";
  return 0;
}

}  // namespace

// A known command with the wrong number of arguments falls through to the usage text. These checks
// are what lets the commands index argv directly; seal takes six or more because options may
// follow.
int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "seal" && argc >= 6) return seal(argc, argv);
  if (cmd == "open" && argc == 5) return open_envelope(argv);
  if (cmd == "key" && argc == 3) return key(argv);
  if (cmd == "password") return password();
  std::cerr << "usage: envelope_tool seal|open|key|password ...\n";
  return 2;
}

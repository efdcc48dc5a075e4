// The envelope's stream over a generated transfer of about 2 GiB (one 1 GiB file, 1,000 files of 1 MiB and
// 10,000 of 1 to 64 KiB; DOVEVID_BENCH_SCALE divides every size and count for a quick run), each against the
// bare sequence of the same bytes in the same run:
//   /1  write_envelope_stream (key derivation, every file read, hashed on the helper thread, sealed into
//       1 MiB chunks, one fsync, the header read back) against one crypto_pwhash, a read of the same files
//       and crypto_aead_xchacha20poly1305_ietf_encrypt of the same 1 MiB chunks written out with one fsync;
//   /2  decrypt_envelope_stream (key derivation, every chunk opened, every file written, fsynced and read back
//       once, folders fsynced) against one crypto_pwhash, a read of the envelope, the matching decrypt calls
//       and the files written and fsynced.
// Untargeted: one Argon2id derivation, the cost every password-taking switch pays once or twice.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "chromium_build_envelope/envelope_authenticate.hpp"
#include "chromium_build_envelope/envelope_crypto.hpp"
#include "chromium_build_envelope/envelope_manifest.hpp"
#include "chromium_build_envelope/envelope_stream.hpp"

namespace fs = std::filesystem;
using namespace dovevid;
using namespace dovevid::chromium_build_envelope;

namespace {

// Measures writing and opening an encrypted envelope next to plain libsodium calls over the same
// amount of data, and the key derivation alone. fixture() builds the input once: it generates the
// files, has the library make the manifest, fills in the intent and writes one finished envelope.
// The write benchmarks read the generated files, the library's decrypt opens that envelope, and
// the bare decrypt first seals chunks of the same sizes under its own key. This password serves
// all the derivations, so it must stay the same between sealing and opening. The scratch folder is
// removed at exit by a global object.
constexpr std::string_view kPassword = "a benchmark password of some length";

std::size_t scale() {
  const char* v = std::getenv("DOVEVID_BENCH_SCALE");
  std::size_t s = v ? std::strtoull(v, nullptr, 10) : 1;
  // The value is used as a divisor, so 0, or text that does not start with a number, counts as 1.
  return s == 0 ? 1 : s;
}

fs::path scratch() {
  // Never destroyed: the clean-up at exit still needs it.
  static const fs::path* dir = [] {
    std::string t = (fs::temp_directory_path() / "dovevid-envelope-bench.XXXXXX").native();
    return new fs::path(::mkdtemp(t.data()));
  }();
  return *dir;
}

// Writes in blocks of 8,192 words, 65,536 bytes, and cuts the last one to what is left. The
// generator is passed by reference, so one file's contents do not repeat in the next.
void write_random(const fs::path& path, std::size_t size, std::mt19937_64& rng) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::uint64_t> block(8192);
  while (size > 0) {
    for (auto& w : block) w = rng();
    std::size_t take = std::min(size, block.size() * 8);
    if (::write(fd, block.data(), take) != static_cast<ssize_t>(take)) std::abort();
    size -= take;
  }
  ::close(fd);
}

// The files under root must stay in place for the whole run, as the payload entries in build refer
// to them by path.
struct Fixture {
  fs::path root;
  EnvelopeManifestBuild build;
  EnvelopeIntent intent;
  fs::path envelope;
};

// The order of the steps matters: the pins need the finished files, the manifest needs the pins,
// the intent needs the manifest, and the envelope needs them all.
Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    f.root = scratch() / "transfer";
    fs::create_directories(f.root / "tree" / "big");
    // A fixed seed gives the same file sizes and contents in each run, so results can be compared.
    std::mt19937_64 rng(7);
    std::size_t s = scale();
    EnvelopeSourcePins pins;
    pins.expected_revision = std::string(40, 'a');
    pins.input_tree_sha256 = pins.output_tree_sha256 = pins.build_receipt_sha256 = std::string(64, 'A');
    pins.finalization_receipt_sha256 = pins.source_completion_receipt_sha256 = std::string(64, 'A');
    // Counts a file in the pins as it is written, so that the totals handed to the manifest
    // builder match the tree. Folders are counted by hand where they are made.
    auto add = [&](const fs::path& rel, std::size_t size) {
      write_random(f.root / "tree" / rel, size, rng);
      ++pins.transfer_entry_count;
      pins.transfer_bytes += size;
    };
    ++pins.transfer_entry_count;  // big/
    // Scaling cuts the size of this file but the number of the small ones. A scale of 10 gives
    // 107,374,182 bytes here, and 10 files of 1 MiB and 100 smaller ones per folder.
    add("big/one.bin", (std::size_t{1} << 30) / s);
    for (std::size_t d = 0; d < 10; ++d) {
      fs::create_directories(f.root / "tree" / ("mib" + std::to_string(d)));
      fs::create_directories(f.root / "tree" / ("kib" + std::to_string(d)));
      // The two folders just made. At scale 1 the count ends at 11,022: 21 folders, the large
      // file, 1,000 files of 1 MiB and 10,000 smaller ones.
      pins.transfer_entry_count += 2;
      for (std::size_t i = 0; i < 100 / s; ++i) add(fs::path("mib" + std::to_string(d)) / std::to_string(i), 1048576);
      // The remainder is at most 64,511, so sizes run from 1,024 to 65,535 bytes and no file is
      // empty.
      for (std::size_t i = 0; i < 1000 / s; ++i)
        add(fs::path("kib" + std::to_string(d)) / std::to_string(i), 1024 + rng() % (63 * 1024));
    }
    std::string receipt = "{\"bench\":true}\n";
    int fd = ::open((f.root / "receipt.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::write(fd, receipt.data(), receipt.size()) < 0) std::abort();
    ::close(fd);
    // Hashes the exact text just written, with its newline, and must come before the pins go to
    // the manifest builder.
    pins.transfer_completion_receipt_sha256 = sha256_upper_hex(receipt);
    auto b = build_envelope_manifest(f.root, "tree", "receipt.json", pins, "2026-08-30T10:00:00+00:00");
    if (!b) std::abort();
    f.build = std::move(*b);
    auto& i = f.intent;
    i.policy_revision = std::string(kEncryptionPolicyRevision);
    i.created_at = "2026-08-30T10:00:00+00:00";
    i.expected_revision = pins.expected_revision;
    i.input_tree_sha256 = i.output_tree_sha256 = i.build_receipt_sha256 = std::string(64, 'A');
    i.finalization_receipt_sha256 = i.source_completion_receipt_sha256 = std::string(64, 'A');
    i.transfer_completion_receipt_sha256 = pins.transfer_completion_receipt_sha256;
    // Taken from the manifest as built rather than from the pins, so the intent describes what is
    // really going to be sealed.
    i.payload_entry_count = f.build.manifest.payload_entry_count;
    i.payload_bytes = f.build.manifest.payload_bytes;
    i.manifest_sha256 = sha256_upper_hex(f.build.manifest_json);
    i.manifest_bytes = f.build.manifest_json.size();
    // The plaintext is the manifest and the payload plus 12 bytes. BM_BareDecrypt skips 12 +
    // manifest_bytes to reach the first file.
    i.plaintext_bytes = 12 + i.manifest_bytes + i.payload_bytes;
    i.encrypted_chunk_count = envelope_chunk_count(i.plaintext_bytes);
    i.salt = random_upper_hex(16);
    i.nonce_prefix = random_upper_hex(16);
    // The header is made from the intent, so the fields above must be set by now. Its hash and the
    // encrypted size depend on the serialized text and can only be filled in afterwards.
    auto header = *serialize_envelope_header(new_envelope_header(i));
    i.header_sha256 = sha256_upper_hex(header);
    i.encrypted_bytes = *envelope_encrypted_bytes(i.plaintext_bytes, header.size());
    f.envelope = scratch() / "envelope.qvchromium";
    // This envelope is kept for the whole run and is what BM_DecryptEnvelopeStream opens.
    if (!write_envelope_stream(f.envelope, i, f.build, kPassword)) std::abort();
    return f;
  }();
  return f;
}

void derive_bare(std::uint8_t (&key)[32]) {
  std::uint8_t salt[16] = {};
  // Argon2id with 3 passes over 64 MiB (64 << 20 = 67,108,864 bytes) for a 32-byte key. A non-zero
  // result usually means that the memory could not be had.
  if (crypto_pwhash(key, 32, kPassword.data(), kPassword.size(), salt, 3, 64u << 20, crypto_pwhash_ALG_ARGON2ID13) != 0)
    std::abort();
}

void BM_BareEncrypt(benchmark::State& state) {
  auto& f = fixture();
  // A sealed chunk is 16 bytes longer than its plaintext, for the authentication tag.
  std::vector<std::uint8_t> chunk(kEnvelopeChunkBytes), sealed(kEnvelopeChunkBytes + 16);
  std::uint8_t nonce[24] = {};
  for (auto _ : state) {
    std::uint8_t key[32];
    derive_bare(key);
    fs::path out = scratch() / "bare.partial";
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Bytes waiting in the chunk. It is not reset between files, so they are packed end to end and
    // a chunk may hold the end of one and the start of the next.
    std::size_t fill = 0;
    auto seal = [&] {
      unsigned long long n = 0;
      // Seals just the filled part and sets n to fill + 16, the number of bytes to write.
      crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &n, chunk.data(), fill, nonce, 12, nullptr, nonce, key);
      if (::write(o, sealed.data(), n) != static_cast<ssize_t>(n)) std::abort();
      fill = 0;
    };
    for (const auto& p : f.build.payload_files) {
      int in = ::open(p.source_path.c_str(), O_RDONLY | O_CLOEXEC);
      for (;;) {
        // Reads at most the room left in the chunk. That room is never 0, because a full chunk is
        // sealed at once; a read of 0 bytes would look like the end of the file and drop the rest
        // of it.
        ssize_t n = ::read(in, chunk.data() + fill, std::min<std::size_t>(65536, chunk.size() - fill));
        if (n <= 0) break;
        fill += static_cast<std::size_t>(n);
        if (fill == chunk.size()) seal();
      }
      ::close(in);
    }
    // Seals the shorter last chunk. When the data ends exactly on a chunk boundary there is none.
    if (fill) seal();
    ::fsync(o);
    ::close(o);
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
}

void BM_WriteEnvelopeStream(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    fs::path out = scratch() / "stream.partial";
    if (!write_envelope_stream(out, f.intent, f.build, kPassword)) state.SkipWithError("write failed");
    // The output is removed off the clock, so the disk never holds more than one such file.
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
}

void BM_BareDecrypt(benchmark::State& state) {
  auto& f = fixture();
  std::vector<std::uint8_t> sealed(kEnvelopeChunkBytes + 16), plain(kEnvelopeChunkBytes);
  std::uint8_t nonce[24] = {};
  std::uint8_t key[32];
  derive_bare(key);
  // Chunks sealed under the bare key, so that the decrypt calls succeed; the same sizes as the envelope's.
  fs::path bare_env = scratch() / "bare-envelope";
  {
    int o = ::open(bare_env.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Splits the envelope's plaintext length into full chunks and one rest, so both sides open the
    // same number of chunks.
    std::uint64_t left = f.intent.plaintext_bytes;
    while (left) {
      std::size_t l = std::min<std::uint64_t>(left, kEnvelopeChunkBytes);
      unsigned long long n = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &n, plain.data(), l, nonce, 12, nullptr, nonce, key);
      // Each chunk is stored as a 4-byte length in the machine's own byte order, then length + 16
      // sealed bytes. The loop below reads them back in the same process, so the byte order
      // agrees.
      std::uint32_t l32 = static_cast<std::uint32_t>(l);
      if (::write(o, &l32, 4) != 4 || ::write(o, sealed.data(), n) != static_cast<ssize_t>(n)) std::abort();
      left -= l;
    }
    ::close(o);
  }
  for (auto _ : state) {
    // Derived again inside the timed part, as opening an envelope includes a derivation. The same
    // inputs give the key that sealed the chunks.
    derive_bare(key);
    fs::path tree = scratch() / "bare-tree";
    fs::create_directories(tree);
    int in = ::open(bare_env.c_str(), O_RDONLY | O_CLOEXEC);
    // The index of the current file, the bytes written to it and its descriptor outlive a chunk,
    // because a file may run on into the next one. An `out` of -1 means that no file is open.
    std::size_t file = 0;
    std::uint64_t written = 0;
    int out = -1;
    std::uint64_t skip = 12 + f.intent.manifest_bytes;
    for (;;) {
      std::uint32_t l;
      // At the end of the file the read returns 0, which ends the loop.
      if (::read(in, &l, 4) != 4) break;
      if (::read(in, sealed.data(), l + 16) != static_cast<ssize_t>(l + 16)) std::abort();
      unsigned long long n = 0;
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &n, nullptr, sealed.data(), l + 16, nonce, 12, nonce,
                                                     key) != 0)
        std::abort();
      std::size_t p = 0;
      // The bytes ahead of the first file may cover more than one chunk. With 1,500,000 to skip
      // and chunks of 1,048,576, the first is dropped whole and 451,424 bytes of the second.
      if (skip) {
        std::size_t s = std::min<std::uint64_t>(skip, n);
        p += s;
        skip -= s;
      }
      while (p < n && file < f.build.payload_files.size()) {
        const auto& item = f.build.payload_files[file];
        if (out < 0)
          out = ::open((tree / std::to_string(file)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // The smaller of what is left in the chunk and what is left of the file, so a write never
        // runs into the next file.
        std::size_t take = std::min<std::uint64_t>(n - p, item.bytes - written);
        if (take && ::write(out, plain.data() + p, take) != static_cast<ssize_t>(take)) std::abort();
        p += take;
        written += take;
        // The file is complete: it is synced and closed, and setting `out` back to -1 makes the
        // next round open the following one.
        if (written == item.bytes) {
          ::fsync(out);
          ::close(out);
          out = -1;
          written = 0;
          ++file;
        }
      }
    }
    ::close(in);
    state.PauseTiming();
    // The files are created with O_EXCL, so the next pass needs an empty tree.
    fs::remove_all(tree);
    state.ResumeTiming();
  }
  fs::remove(bare_env);
}

void BM_DecryptEnvelopeStream(benchmark::State& state) {
  auto& f = fixture();
  // Read once before the loop, so the timed call starts with the header already parsed.
  auto header = *read_envelope_header(f.envelope);
  for (auto _ : state) {
    fs::path target = scratch() / "target";
    fs::create_directories(target);
    if (!decrypt_envelope_stream(f.envelope, header.header, header.bytes, f.build.manifest, kPassword,
                                 target / "tree.partial", target / "receipt.partial"))
      state.SkipWithError("decrypt failed");
    state.PauseTiming();
    // Removes the decrypted files and the folder, so that each pass writes into a new one.
    fs::remove_all(target);
    state.ResumeTiming();
  }
}

// Shows the derivation's cost by itself, so that it can be told apart from the reading and sealing
// in the other times.
void BM_Argon2idDerivation(benchmark::State& state) {
  std::uint8_t salt[16] = {};
  for (auto _ : state) benchmark::DoNotOptimize(derive_envelope_key(kPassword, salt));
}

// Removes the scratch folder when the process ends normally; after an abort no destructor runs and
// the folder stays. The error_code form keeps a failed removal from throwing out of a destructor.
struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(scratch(), ec);
  }
} cleanup;

}  // namespace

// The argument only marks the pair, 1 for writing and 2 for opening; none of the functions reads
// it.
BENCHMARK(BM_BareEncrypt)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WriteEnvelopeStream)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BareDecrypt)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DecryptEnvelopeStream)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Argon2idDerivation)->Unit(benchmark::kMillisecond)->Iterations(3);
// Supplies main, which leaves no place for a clean-up at its end; the global object above does
// that instead.
BENCHMARK_MAIN();

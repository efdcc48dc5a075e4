// Drives the crypto module from the independent codec's test: Argon2id keys, chunk seals and opens, sealed
// boxes. Secrets and messages come from standard input as they are; everything else is hex on the command
// line. Answers are one line of lower-case hex, or "refused".
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "crypto/chunk_cipher.hpp"
#include "crypto/password.hpp"
#include "crypto/sealed_box.hpp"

using namespace dovevid;
using namespace dovevid::crypto;

namespace {

// Reads raw bytes to the end of input and not by line, because sealed chunks and boxes may hold
// NULs and line breaks. A line break after a password would count as part of it.
std::string read_stdin() {
  std::string out;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Text that is not hex comes back as an empty vector; for the nonce prefix and the public key, the
// size checks in main then turn that into the usage text.
std::vector<std::uint8_t> unhex(std::string_view text) {
  auto decoded = hex_decode(text);
  if (!decoded) return {};
  return {decoded->begin(), decoded->end()};
}

std::string hex(const std::uint8_t* bytes, std::size_t size) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

// The exit status tells the outcomes apart: 0 for an answer, 1 for a refusal, 2 for wrong usage.
// An empty string is still an answer, so opening an empty message prints a blank line and returns
// 0.
int answer(const std::optional<std::string>& line) {
  std::cout << (line ? *line : std::string("refused")) << "\n";
  return line ? 0 : 1;
}

// Goes to standard error, so that standard output carries nothing but answers.
int usage() {
  std::cerr << "usage: crypto_tool argon2id SALT MEMORY_KIB ITERATIONS LANES BYTES | seal-chunk KEY PREFIX INDEX "
               "HEADER | open-chunk KEY PREFIX INDEX HEADER LENGTH | box-key-pair | seal-box PUBLIC | "
               "open-box PUBLIC SECRET\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come first: with no command, the argument range built below would start beyond its own
  // end.
  if (argc < 2) return usage();
  std::string command = argv[1];
  std::vector<std::string> a(argv + 2, argv + argc);
  // The argument count is part of each match, so a known command with the wrong number of
  // arguments falls through to the usage text at the end.
  if (command == "argon2id" && a.size() == 5) {
    std::string password = read_stdin();
    auto salt = unhex(a[0]);
    auto key = derive_argon2id(password, salt,
                               {.memory_kib = static_cast<std::uint32_t>(std::stoul(a[1])),
                                .iterations = static_cast<std::uint32_t>(std::stoul(a[2])),
                                .lanes = static_cast<std::uint32_t>(std::stoul(a[3]))},
                               std::stoul(a[4]));
    if (!key) return answer(std::nullopt);
    return answer(hex(key->data(), key->size()));
  }
  // Sealing and opening share their first four arguments. Opening takes the plaintext length as a
  // fifth; sealing gets it from the input's size.
  if ((command == "seal-chunk" && a.size() == 4) || (command == "open-chunk" && a.size() == 5)) {
    auto key_bytes = unhex(a[0]);
    // The key's size is not checked here; seal_chunk refuses one that is not 32 bytes.
    SecretBuffer key(std::string_view(reinterpret_cast<const char*>(key_bytes.data()), key_bytes.size()));
    auto prefix = unhex(a[1]);
    // The span made below has a fixed extent of 16, and building it from another number of bytes
    // would be undefined behaviour.
    if (prefix.size() != kChunkNoncePrefixBytes) return usage();
    std::uint64_t index = std::stoull(a[2]);
    auto header = unhex(a[3]);
    std::string header_bytes(header.begin(), header.end());
    std::string input = read_stdin();
    ChunkNoncePrefix p(prefix.data(), kChunkNoncePrefixBytes);
    if (command == "seal-chunk") {
      std::vector<std::uint8_t> sealed(input.size() + kChunkTagBytes);
      if (!seal_chunk(key, p, header_bytes, index, reinterpret_cast<const std::uint8_t*>(input.data()),
                      static_cast<std::uint32_t>(input.size()), sealed.data()))
        return answer(std::nullopt);
      return answer(hex(sealed.data(), sealed.size()));
    }
    auto length = static_cast<std::uint32_t>(std::stoul(a[4]));
    // open_chunk gets only a pointer and reads length + 16 bytes from it, so the input must have
    // exactly that size: a length of 23 needs 39 bytes. Widening before the addition keeps a
    // length near the 32-bit limit from wrapping to a small sum.
    if (input.size() != static_cast<std::size_t>(length) + kChunkTagBytes) return answer(std::nullopt);
    std::vector<std::uint8_t> plain(length);
    if (!open_chunk(key, p, header_bytes, index, length, reinterpret_cast<const std::uint8_t*>(input.data()),
                    plain.data()))
      return answer(std::nullopt);
    return answer(hex(plain.data(), plain.size()));
  }
  if (command == "box-key-pair" && a.empty()) {
    auto pair = generate_box_key_pair();
    if (!pair) return answer(std::nullopt);
    // The public key comes first, then one space, then the secret key.
    return answer(hex(pair->public_key.data(), pair->public_key.size()) + " " +
                  hex(pair->secret_key.data(), pair->secret_key.size()));
  }
  if ((command == "seal-box" && a.size() == 1) || (command == "open-box" && a.size() == 2)) {
    auto public_bytes = unhex(a[0]);
    // The copy below writes into a fixed array of 32 bytes, so a longer key would run past its
    // end.
    if (public_bytes.size() != kBoxPublicKeyBytes) return usage();
    BoxPublicKey public_key{};
    std::copy(public_bytes.begin(), public_bytes.end(), public_key.begin());
    std::string input = read_stdin();
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    if (command == "seal-box") {
      auto box = seal_box(bytes, public_key);
      if (!box) return answer(std::nullopt);
      return answer(hex(box->data(), box->size()));
    }
    auto secret_bytes = unhex(a[1]);
    // A secret key of the wrong size needs no check here, since open_box refuses it.
    SecretBuffer secret(std::string_view(reinterpret_cast<const char*>(secret_bytes.data()), secret_bytes.size()));
    auto message = open_box(bytes, public_key, secret);
    if (!message) return answer(std::nullopt);
    return answer(hex(message->data(), message->size()));
  }
  return usage();
}

// The update server's answers: the kernel catalogue body through its real reader, a signed release
// manifest envelope as sent, and a manifest payload that this target signs with its own update key (set in
// place of the built-in one), so that the reader's checks after the signature run too. The input of the
// last is the payload, a NUL, then the catalogue item around it. Also the three readers of semantic
// versions, which must agree on what a version is.
#include <sodium.h>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "cloud_update/catalogue.hpp"
#include "cloud_update/release_manifest.hpp"
#include "fuzz_support.hpp"
#include "operation_history/history_files.hpp"
#include "proxies/proxy_check_task_store.hpp"

using namespace dovevid;
using namespace dovevid::cloud_update;

namespace {

// A minisign key of this run, with the signing of pre-hashed (BLAKE2b-512) data.
struct UpdateKey {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  std::string key_id = "fuzzkey1";
  UpdateKey() {
    if (sodium_init() < 0) fuzz::broken("libsodium");
    crypto_sign_keypair(public_key, secret_key);
    std::string raw = "Ed" + key_id + std::string(reinterpret_cast<const char*>(public_key), sizeof public_key);
    set_update_public_key_for_tools(base64_encode("untrusted comment: fuzz key\n" + base64_encode(raw) + "\n"));
  }
  std::string sign_raw(std::string_view message) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key);
    return std::string(reinterpret_cast<const char*>(signature), sizeof signature);
  }
  // The manifestSignature member: Base64 of the minisign signature text.
  std::string sign(std::string_view data) const {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    std::string signature = sign_raw(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    const std::string trusted = "timestamp:0\tfile:manifest.json";
    std::string global = sign_raw(signature + trusted);
    return base64_encode("untrusted comment: fuzz signature\n" + base64_encode("ED" + key_id + signature) +
                         "\ntrusted comment: " + trusted + "\n" + base64_encode(global) + "\n");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const UpdateKey* key = new UpdateKey();
  auto input = fuzz::selected_input(data, size);
  if (!input) return 0;
  const auto [selector, text] = *input;
  switch (selector % 4) {
    case 0: {
      auto catalogue = parse_kernel_catalogue(text);
      if (catalogue) FUZZ_REQUIRE(catalogue->is_object() && (*catalogue)["items"].is_array());
      break;
    }
    case 1: {
      auto envelope = parse_json_strict(text, "bad");
      if (envelope) (void)verify_signed_release_manifest(*envelope);
      break;
    }
    case 2: {
      std::size_t nul = text.find('\0');
      std::string_view payload = text.substr(0, nul);
      Json item = Json::object();
      if (nul != std::string_view::npos) {
        auto around = parse_json_strict(text.substr(nul + 1), "bad");
        if (around && around->is_object()) item = *around;
      }
      item["payload"] = base64_encode(payload);
      item["manifestSignature"] = key->sign(payload);
      auto signed_manifest = verify_signed_release_manifest(item);
      auto release = check_kernel_release_manifest(item);
      if (release) FUZZ_REQUIRE(signed_manifest.has_value() && release->kind == "kernel");
      break;
    }
    default: {
      auto version = cloud_update::parse_semantic_version(text);
      auto history = operation_history::parse_semantic_version(text);
      FUZZ_REQUIRE(version.has_value() == history.has_value());
      if (version) {
        FUZZ_REQUIRE(compare_semantic_versions(*version, *version) == 0);
        auto self = proxies::compare_semantic_version_texts(text, text);
        if (self) FUZZ_REQUIRE(*self == 0);
      }
      break;
    }
  }
  return 0;
}

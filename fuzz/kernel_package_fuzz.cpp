// Kernel packages and the kernel store's documents through their real readers. The first byte picks the
// reader: the package ZIP (from a file, as installs read it), kernel.json, an installed package-signature.json,
// the signature document's Base64 fields, a publisher policy copy, an active or pin manifest, or the version
// texts of folder names and manifests. What a reader accepts is written and read back unchanged.
#include <filesystem>
#include <system_error>

#include "browser_kernel/manifests.hpp"
#include "browser_kernel/package.hpp"
#include "browser_kernel/policy.hpp"
#include "browser_kernel/store.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;
using namespace dovevid::browser_kernel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::selected_input(data, size);
  if (!input) return 0;
  const auto [selector, text] = *input;
  switch (selector % 7) {
    case 0: {
      auto manifest = read_kernel_zip_manifest(fuzz::put_scratch_file("kernel.zip", text));
      if (manifest) FUZZ_REQUIRE(validate_kernel_package_manifest(*manifest).has_value());
      break;
    }
    case 1: {
      auto manifest = read_kernel_package_manifest(text);
      if (!manifest) break;
      if (validate_kernel_package_manifest(*manifest)) (void)summarize_kernel_package_manifest(*manifest);
      fuzz::check_round_trip(*manifest, read_kernel_package_manifest, write_kernel_package_manifest);
      break;
    }
    case 2: {
      // An installed version folder, with and without the archive digest in its name.
      static const std::filesystem::path folder = fuzz::scratch_folder() / "installed";
      std::error_code error;
      std::filesystem::create_directories(folder, error);
      auto file = fuzz::put_scratch_file("installed-signature", text);
      std::filesystem::rename(file, folder / "package-signature.json", error);
      if (error) fuzz::broken("signature file");
      const char* label = selector & 0x80 ? "120.0.6099.109+0123456789ABCDEF" : "120.0.6099.109";
      auto signature = read_installed_package_signature(folder, label);
      if (signature && *signature) FUZZ_REQUIRE((*signature)->document == text);
      break;
    }
    case 3: {
      std::size_t minimum = selector >> 3, maximum = minimum + (selector & 0x07) * 16;
      auto decoded = decode_kernel_signature_base64(text, minimum, maximum);
      if (decoded) FUZZ_REQUIRE(decoded->size() >= minimum && decoded->size() <= maximum);
      break;
    }
    case 4: {
      auto loaded = read_publisher_policy_copy(fuzz::put_scratch_file("publisher-policy.json", text));
      if (!loaded || !*loaded) break;
      FUZZ_REQUIRE((*loaded)->bytes == text);
      auto written = serialize_publisher_policy((*loaded)->policy);
      FUZZ_REQUIRE(written.has_value());
      auto again = read_publisher_policy_copy(fuzz::put_scratch_file("publisher-policy.json", *written));
      FUZZ_REQUIRE(again.has_value() && *again && (*again)->policy == (*loaded)->policy);
      break;
    }
    case 5: {
      auto name = selector & 0x80 ? ManifestRecordName::Chromium : ManifestRecordName::Active;
      auto manifest = read_active_manifest_record(text, name);
      if (!manifest) break;
      for (auto written : {write_active_kernel_manifest(*manifest), encode_kernel_pin_manifest(*manifest)}) {
        if (!written) continue;
        auto again = read_active_manifest_record(*written, name);
        FUZZ_REQUIRE(again.has_value() && *again == *manifest);
      }
      break;
    }
    default: {
      (void)manifest_version_label(text);
      auto label = is_kernel_version_label(text);
      if (label) FUZZ_REQUIRE(is_kernel_version_number(*label));
      std::size_t half = text.size() / 2;
      if (!is_kernel_version_number(text.substr(0, half)) || !is_kernel_version_number(text.substr(half))) break;
      auto order = compare_kernel_versions(text.substr(0, half), text.substr(half));
      auto reverse = compare_kernel_versions(text.substr(half), text.substr(0, half));
      if (order == VersionOrder::Equal) FUZZ_REQUIRE(reverse == VersionOrder::Equal);
      if (order == VersionOrder::Less) FUZZ_REQUIRE(reverse == VersionOrder::Greater);
      break;
    }
  }
  return 0;
}

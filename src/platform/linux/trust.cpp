/*
 * Refuses each executable with one fixed message, whatever the path holds.
 */
#include "platform/trust.hpp"

namespace dovevid::platform {

Result<std::string> verify_chromium_executable_authenticode(const std::filesystem::path&) {
  return fail(std::string(kExecutablePublisherRefusal));
}

}  // namespace dovevid::platform

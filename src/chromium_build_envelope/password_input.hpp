#pragma once
// The envelope password from standard input: one line from a redirect or a pipe, never from a terminal, read
// straight into secret memory and never copied into an ordinary string.
#include "base/result.hpp"
#include "chromium_build_envelope/envelope_crypto.hpp"

namespace dovevid::chromium_build_envelope {

Result<SecretText> read_transfer_password_from_stdin();

}  // namespace dovevid::chromium_build_envelope

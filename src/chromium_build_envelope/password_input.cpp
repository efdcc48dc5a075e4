#include "chromium_build_envelope/password_input.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.hpp"

namespace dovevid::chromium_build_envelope {

namespace {
// The 256-byte limit, a two-byte line end and one byte that proves the limit was passed.
constexpr std::size_t kReadLimit = 259;
}  // namespace

Result<SecretText> read_transfer_password_from_stdin() {
  // Any pseudo-terminal counts: the password would be echoed.
  if (::isatty(0) == 1) return fail("--password-stdin 要求使用重定向或管道输入，拒绝在终端回显密码");
  SecretBuffer buffer(kReadLimit);
  if (!buffer.valid()) return fail("无法从标准输入读取 Chromium 转移封装密码");
  std::size_t used = 0;
  while (used < kReadLimit) {
    ssize_t n = ::read(0, buffer.data() + used, kReadLimit - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EBADF) break;  // no standard input at all reads as empty
    if (n < 0) return fail("无法从标准输入读取 Chromium 转移封装密码");
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used == kReadLimit) return fail("Chromium 转移封装密码标准输入超过 256 字节上限");
  const std::uint8_t* b = buffer.data();
  if (used >= 2 && b[used - 2] == '\r' && b[used - 1] == '\n') used -= 2;
  else if (used >= 1 && b[used - 1] == '\n') used -= 1;
  if (used < 1 || used > 256 || std::memchr(b, '\0', used) || std::memchr(b, '\n', used) || std::memchr(b, '\r', used))
    return fail("Chromium 转移封装密码标准输入为空、超限或包含多行内容");
  SecretText text(used);
  if (!text.valid()) return fail("无法从标准输入读取 Chromium 转移封装密码");
  std::memcpy(text.data(), b, used);
  text.resize(used);
  buffer.wipe();
  if (!is_valid_utf8(text.view())) return fail("Chromium 转移封装密码标准输入不是有效 UTF-8");
  return text;
}

}  // namespace dovevid::chromium_build_envelope

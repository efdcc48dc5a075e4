/*
 * Serves one browser connection at a time through run_socks5_connection, which
 * start_socks5_gateway binds to the credentials and hands to the shared loopback frame. The
 * browser's greeting and CONNECT are read and checked in full before the upstream is dialled, so a
 * malformed request costs no upstream contact. negotiate_upstream_socks5 then performs the
 * upstream handshake and returns the reply bytes for the browser, after which both sockets go to
 * the relay. Failures travel as message texts, and a few of those texts are compared to choose a
 * counter or a refusal reply.
 */
#include "socks5_gateway/socks5_gateway.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace dovevid::socks5_gateway {

using loopback_gateway::Clock;
using loopback_gateway::GatewayShared;
using loopback_gateway::read_exact_labelled;
using loopback_gateway::write_all_labelled;
using platform::IoErrorKind;
using platform::UniqueFd;

namespace {

constexpr const char* kCredentialRule = "SOCKS5 用户名和密码必须分别为 1—255 字节";
constexpr const char* kBudget = "SOCKS5 代理握手累计超时";
// Compared as text in run_socks5_connection to choose the counter. kUnsupportedAddressType chooses
// a reply in the same way, and kMethodRefused and kAuthFailed mark a credential rejection. A
// failure must therefore return the constant itself, with nothing added to it.
constexpr const char* kGreetingUnanswered = "上游 SOCKS5 初始握手未收到回应";
constexpr const char* kMethodRefused = "上游 SOCKS5 不接受用户名密码认证";
constexpr const char* kAuthFailed = "上游 SOCKS5 用户名或密码认证失败";
constexpr const char* kUnsupportedAddressType = "SOCKS5 地址类型不受支持";
// The replies that tell the browser why its request is refused: command not supported (07), address type not
// supported (08), with an empty IPv4 address.
constexpr std::string_view kCommandNotSupported("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10);
// The explicit length keeps the zero bytes; built from the pointer alone, the view would end after
// 05 08.
constexpr std::string_view kAddressTypeNotSupported("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10);

// One instance is shared by the connection routines of a gateway, which take it by const
// reference.
struct Credentials {
  SecretBytes user_name;
  SecretBytes password;
};

// The upper bound comes from the authentication message, where each length travels in a single
// byte.
bool credential_fits(const SecretBytes& b) { return b.size() >= 1 && b.size() <= 255; }

// One phase's stream: the socket, its deadline and the gateway's wake event (a stop ends a phase at once).
struct Phase {
  int fd;
  // An absolute point in time, so the reads and writes of one phase share it and a slow peer gains
  // nothing by sending single bytes.
  Clock::time_point deadline;
  int wake_fd;
  Status read(std::span<std::uint8_t> buffer, std::string_view label) const {
    return read_exact_labelled(fd, buffer, deadline, wake_fd, label);
  }
  Status write(std::span<const std::uint8_t> bytes, std::string_view label) const {
    return write_all_labelled(fd, bytes, deadline, wake_fd, label);
  }
  Status write(std::string_view bytes, std::string_view label) const {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), label);
  }
};

// Reads the part that a CONNECT request and its reply have in common. The caller has already
// consumed the three bytes before the type. Exactly the address and port are taken from the
// stream, so whatever follows stays for the next reader.
Result<SocksTarget> read_socks5_address(const Phase& s, bool port_zero_allowed) {
  std::uint8_t type;
  TRY(s.read(std::span(&type, 1), "SOCKS5 地址类型"));
  SocksTarget target;
  if (type == 1) {
    target.type = SocksTarget::Type::Ipv4;
    target.address.resize(4);
    TRY(s.read(std::span(reinterpret_cast<std::uint8_t*>(target.address.data()), 4), "SOCKS5 IPv4 地址"));
  } else if (type == 3) {
    target.type = SocksTarget::Type::Domain;
    std::uint8_t length;
    TRY(s.read(std::span(&length, 1), "SOCKS5 域名长度"));
    if (length == 0) return fail("SOCKS5 域名不能为空");
    target.address.resize(length);
    TRY(s.read(std::span(reinterpret_cast<std::uint8_t*>(target.address.data()), length), "SOCKS5 域名"));
  } else if (type == 4) {
    target.type = SocksTarget::Type::Ipv6;
    target.address.resize(16);
    TRY(s.read(std::span(reinterpret_cast<std::uint8_t*>(target.address.data()), 16), "SOCKS5 IPv6 地址"));
  } else {
    // Without a known type the address length is unknown too, so the rest of the message cannot be
    // skipped and reading stops here.
    return fail(kUnsupportedAddressType);
  }
  std::uint8_t port[2];
  TRY(s.read(port, "SOCKS5 端口"));
  // High byte first: 01 BB gives 0x01 << 8 | 0xBB = 443.
  target.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  if (target.port == 0 && !port_zero_allowed) return fail("SOCKS5 CONNECT 目标端口不能为 0");
  return target;
}

// Runs method choice, authentication and CONNECT strictly in turn, each waiting for the answer to
// the one before. It never writes to the browser; on success it returns the complete reply for the
// caller to send.
Result<std::string> negotiate_upstream_socks5(const Phase& s, const Credentials& credentials,
                                              const SocksTarget& target) {
  if (!credential_fits(credentials.user_name) || !credential_fits(credentials.password)) return fail(kCredentialRule);
  // User name and password (02) is the only method offered, so an answer of 00 accepts something
  // that was not proposed.
  TRY(s.write(std::string_view("\x05\x01\x02", 3), "上游 SOCKS5 认证方法"));
  std::uint8_t method[2];
  // The first byte is read alone through the platform call, which exposes the error kind. Silence,
  // a reset or an early close before this byte means the greeting went unanswered; a failure after
  // it gets the labelled message of the next read.
  auto first = platform::read_exact(s.fd, std::span(method, 1), s.deadline, s.wake_fd);
  if (!first) {
    switch (first.error().kind) {
      case IoErrorKind::ConnectionBroken:
      case IoErrorKind::TimedOut:
      case IoErrorKind::UnexpectedEnd:
        return fail(kGreetingUnanswered);
      default:
        return fail("读取上游 SOCKS5 认证方法响应失败");
    }
  }
  TRY(s.read(std::span(method + 1, 1), "上游 SOCKS5 认证方法响应"));
  // Tested before the general mismatch so that it keeps its own message and is not counted as a
  // credential rejection. No credentials have been sent at this point.
  if (method[0] == 5 && method[1] == 0) return fail("上游 SOCKS5 试图降级为无认证连接，已拒绝");
  if (method[0] != 5 || method[1] != 2) return fail(kMethodRefused);

  // The sum is the exact message length: version, two length bytes and both values. For "user" and
  // "secret" it is 3 + 4 + 6 = 13.
  SecretBytes request(3 + credentials.user_name.size() + credentials.password.size());
  request.push_back(1);
  request.push_back(static_cast<std::uint8_t>(credentials.user_name.size()));
  request.append(credentials.user_name.bytes());
  request.push_back(static_cast<std::uint8_t>(credentials.password.size()));
  request.append(credentials.password.bytes());
  TRY(s.write(request.bytes(), "上游 SOCKS5 用户名密码认证"));
  // Wiped now rather than at return, because the function still has several network waits ahead.
  request.wipe();
  std::uint8_t status[2];
  TRY(s.read(status, "上游 SOCKS5 认证响应"));
  if (status[0] != 1 || status[1] != 0) return fail(kAuthFailed);

  // One buffer: small servers (microsocks) parse the request from a single read and drop a request that
  // arrives in pieces.
  if (target.type == SocksTarget::Type::Domain && (target.address.empty() || target.address.size() > 255))
    return fail("SOCKS5 域名长度无效");
  // The length check above matters here: encode_socks5_address narrows a domain's size to one
  // byte, and 256 would become 0.
  std::string connect("\x05\x01\x00", 3);
  encode_socks5_address(target, connect);
  TRY(s.write(connect, "上游 SOCKS5 CONNECT 请求"));
  // Only the fixed head is read first; a refusal returns without waiting for the address after it.
  std::uint8_t reply[3];
  TRY(s.read(reply, "上游 SOCKS5 CONNECT 响应"));
  if (reply[0] != 5 || reply[2] != 0) return fail("上游 SOCKS5 CONNECT 响应格式无效");
  if (reply[1] != 0) return fail(fmt::format("上游 SOCKS5 CONNECT 失败（状态 {}）", reply[1]));
  // The bound address has to be consumed even though it is only passed on, or its bytes would
  // reach the browser as tunnel data. Port 0 is accepted here, unlike in a browser's request.
  auto bound = TRY(read_socks5_address(s, true));
  std::string out("\x05\x00\x00", 3);
  encode_socks5_address(bound, out);
  return out;
}

// Takes a duration, and the clock starts at the call. A timeout has its own wording; other
// failures carry the cause.
Status send_browser_connect_reply(int fd, std::string_view bytes, Clock::duration time, int wake_fd) {
  auto r = platform::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                               Clock::now() + time, wake_fd);
  if (r) return ok();
  if (r.error().kind == IoErrorKind::TimedOut) return fail("浏览器 SOCKS5 CONNECT 响应写入超时");
  return fail("写入浏览器 SOCKS5 CONNECT 响应失败：" + loopback_gateway::describe_io_failure(r.error()));
}

// The two "stopped receiving" steps return at once because their text has no place for a cause.
// The other patterns are chosen at run time, hence fmt::runtime.
std::string relay_message(const platform::RelayFailure& f) {
  const char* pattern = "";
  switch (f.step) {
    case platform::RelayStep::Setup:
      pattern = "无法配置 SOCKS5 非阻塞转发：{}";
      break;
    case platform::RelayStep::ReadClient:
      pattern = "读取浏览器 SOCKS5 数据失败：{}";
      break;
    case platform::RelayStep::WriteUpstream:
      pattern = "写入上游 SOCKS5 数据失败：{}";
      break;
    case platform::RelayStep::UpstreamStoppedReceiving:
      return "上游 SOCKS5 连接停止接收数据";
    case platform::RelayStep::ReadUpstream:
      pattern = "读取上游 SOCKS5 数据失败：{}";
      break;
    case platform::RelayStep::WriteClient:
      pattern = "写入浏览器 SOCKS5 数据失败：{}";
      break;
    case platform::RelayStep::ClientStoppedReceiving:
      return "浏览器 SOCKS5 连接停止接收数据";
  }
  return fmt::format(fmt::runtime(pattern), loopback_gateway::describe_io_failure(f.failure));
}

// Owns the browser socket, so an early return closes it. An error's text is the connection's
// outcome, while false covers both a stop before dialling and a finished relay.
Result<bool> run_socks5_connection(UniqueFd browser, GatewayShared& shared, const Credentials& credentials) {
  // One limit for the whole handshake. Each later phase asks handshake_time_left for its time
  // against this point.
  const auto budget = Clock::now() + shared.timings.handshake_budget;
  const int wake = shared.wake.fd();
  if (auto r = platform::set_nonblocking(browser.get(), false); !r)
    return fail("无法配置 SOCKS5 浏览器连接：" +
                loopback_gateway::describe_io_failure(platform::io_failure_of(r.error())));
  Phase b{browser.get(), Clock::now() + TRY(loopback_gateway::handshake_time_left(budget, shared.timings, kBudget)),
          wake};
  std::uint8_t greeting[2];
  TRY(b.read(greeting, "浏览器 SOCKS5 问候"));
  if (greeting[0] != 5) return fail("浏览器 SOCKS5 版本无效");
  // The upper limit is the size of the methods array below, so it must hold before that read.
  if (greeting[1] == 0 || greeting[1] > 16) return fail("浏览器 SOCKS5 认证方法数量无效");
  std::uint8_t methods[16];
  TRY(b.read(std::span(methods, greeting[1]), "浏览器 SOCKS5 认证方法"));
  if (std::find(methods, methods + greeting[1], 0) == methods + greeting[1]) {
    TRY(b.write(std::string_view("\x05\xff", 2), "浏览器 SOCKS5 拒绝响应"));
    return fail("浏览器 SOCKS5 未提供无认证方法");
  }
  TRY(b.write(std::string_view("\x05\x00", 2), "浏览器 SOCKS5 方法响应"));
  std::uint8_t request[3];
  TRY(b.read(request, "浏览器 SOCKS5 CONNECT 请求"));
  if (request[0] != 5 || request[1] != 1 || request[2] != 0) {
    // A well-formed request for another command (BIND, UDP ASSOCIATE) is told so; anything else just ends.
    if (request[0] == 5 && request[2] == 0) (void)b.write(kCommandNotSupported, "浏览器 SOCKS5 拒绝响应");
    return fail("浏览器 SOCKS5 仅允许规范 CONNECT 请求");
  }
  auto read_target = read_socks5_address(b, false);
  if (!read_target) {
    if (read_target.error() == kUnsupportedAddressType) (void)b.write(kAddressTypeNotSupported, "浏览器 SOCKS5 拒绝响应");
    return fail(read_target.error());
  }
  const SocksTarget target = std::move(*read_target);
  // A stop seen here ends the connection quietly, before an upstream connection is opened.
  if (shared.stop.load()) return false;

  auto upstream = TRY(loopback_gateway::connect_upstream(
      shared.snapshot, TRY(loopback_gateway::handshake_time_left(budget, shared.timings, kBudget)), shared.timings,
      loopback_gateway::kSocks5ConnectTexts));
  Phase u{upstream.socket.get(),
          Clock::now() + TRY(loopback_gateway::handshake_time_left(budget, shared.timings, kBudget)), wake};
  auto reply = negotiate_upstream_socks5(u, credentials, target);
  auto& counters = shared.counters;
  // A failed negotiation adds to exactly one of the first two counters. A credential rejection
  // adds to upstream_auth_rejections as well, so a wrong password raises two.
  if (!reply) {
    if (reply.error() == kGreetingUnanswered)
      counters.upstream_greeting_unanswered.fetch_add(1);
    else
      counters.upstream_other_handshake_outcomes.fetch_add(1);
    if (is_upstream_credential_rejection(reply.error())) counters.upstream_auth_rejections.fetch_add(1);
    // The general failure reply (01) is sent only if budget remains. Its result is dropped so that
    // the upstream failure stays the reported outcome.
    if (auto left = loopback_gateway::handshake_time_left(budget, shared.timings, kBudget))
      (void)send_browser_connect_reply(browser.get(), std::string_view("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10),
                                       *left, wake);
    return fail(reply.error());
  }
  // Counted before the browser is answered, so a failed write to the browser does not change it.
  counters.upstream_other_handshake_outcomes.fetch_add(1);
  TRY(send_browser_connect_reply(browser.get(), *reply,
                                 TRY(loopback_gateway::handshake_time_left(budget, shared.timings, kBudget)), wake));
  // Ownership of both sockets passes on here. The phases b and u hold bare descriptors and must
  // not be used afterwards.
  auto relayed = platform::relay_sockets(std::move(browser), std::move(upstream.socket), shared.stop, wake);
  if (!relayed) return fail(relay_message(relayed.error()));
  return false;  // the SOCKS5 gateway keeps no count of finished relays
}

}  // namespace

bool is_upstream_credential_rejection(std::string_view message) {
  return message == kMethodRefused || message == kAuthFailed;
}

void encode_socks5_address(const SocksTarget& target, std::string& out) {
  out.push_back(static_cast<char>(target.type));
  if (target.type == SocksTarget::Type::Domain) out.push_back(static_cast<char>(target.address.size()));
  out += target.address;
  out.push_back(static_cast<char>(target.port >> 8));
  out.push_back(static_cast<char>(target.port & 0xff));
}

Result<LoopbackProxyGateway> start_socks5_gateway(UpstreamAddressSnapshot snapshot, SecretBytes user_name,
                                                  SecretBytes password, PeerProcessPredicate predicate,
                                                  GatewayTimings timings) {
  // Checked before anything is started, so bad lengths surface to the caller and not on the first
  // connection.
  if (!credential_fits(user_name) || !credential_fits(password)) return fail(kCredentialRule);
  // The gateway's own copy lives in the shared record, wiped when the last connection releases it; the
  // caller's buffers are wiped as these parameters go out of scope.
  auto credentials = std::make_shared<Credentials>();
  credentials->user_name = std::move(user_name);
  credentials->password = std::move(password);
  auto routine = [credentials](UniqueFd browser, GatewayShared& shared) {
    return run_socks5_connection(std::move(browser), shared, *credentials);
  };
  return loopback_gateway::start_loopback_gateway(loopback_gateway::GatewayKind::Socks5, std::move(snapshot),
                                                  std::move(predicate), std::move(routine), timings);
}

}  // namespace dovevid::socks5_gateway

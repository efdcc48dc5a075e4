/*
 * Turns a stored profile and a launch request into a running browser with a record of what it
 * depends on. Checks on the port, the folder and the program come first; then the folders,
 * environment and arguments are prepared, and the process starts last. A route with credentials
 * gets a loopback gateway before the start, because its port goes into the arguments, and the
 * gateway learns the launcher's identity right after. The returned ManagedBrowser holds the short
 * paths, the kernel copy and the gateway that the process relies on.
 */
#include "browser/profile_launch.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/format.hpp"
#include "base/text.hpp"
#include "browser/browser_stop.hpp"
#include "browser/command_line.hpp"
#include "browser/executable.hpp"
#include "browser/labeled_digests.hpp"
#include "browser/process_tree.hpp"
#include "browser/profile_tree_links.hpp"
#include "browser_paths/browser_paths.hpp"
#include "browser_paths/short_kernel_copy.hpp"
#include "cloud_account/account_workspace.hpp"
#include "http_proxy_gateway/http_proxy_gateway.hpp"
#include "platform/files.hpp"
#include "proxies/check_route.hpp"
#include "socks5_gateway/socks5_gateway.hpp"
#include "storage/plain_directory.hpp"

extern char** environ;

namespace dovevid::browser {
namespace {

namespace fs = std::filesystem;

// Compares element by element without touching the disk: "/a//b" equals "/a/b", while a path with
// an extra element differs.
bool same_components(const fs::path& a, const fs::path& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The folders a running browser is given, kept open for as long as it runs.
struct HeldBrowserPaths {
  browser_paths::ShortBrowserPath data;
  browser_paths::ShortBrowserPath temp;
};

bool cloud_account_selected() {
  return cloud_account::current_account_selection().state == cloud_account::SelectionState::Account;
}

// The caller passes IPv4 and IPv6 entries only, so the else branch can assume IPv6. Address bytes
// stay in network order, while the port and the flow information are converted to host order; the
// scope id already is in host order.
platform::SocketAddress from_addrinfo(const addrinfo& entry) {
  platform::SocketAddress out;
  if (entry.ai_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry.ai_addr);
    std::memcpy(out.address.data(), &in->sin_addr, 4);
    out.port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry.ai_addr);
    out.ipv6 = true;
    std::memcpy(out.address.data(), &in6->sin6_addr, 16);
    out.port = ntohs(in6->sin6_port);
    out.flow_info = ntohl(in6->sin6_flowinfo);
    out.scope_id = in6->sin6_scope_id;
  }
  return out;
}

// A loopback gateway that adds the route's credentials, started before the browser exists: until the
// launcher's identity is put into its cell, every connection to it waits (within the peer check's limits)
// and is then served only for the launcher and its browser descendants.
struct StartedGateway {
  std::shared_ptr<loopback_gateway::LoopbackProxyGateway> gateway;
  std::shared_ptr<IdentityCell> cell;
  // Chooses the setter and the error text when the gateway is bound to the launcher.
  bool socks5 = false;
};

bool needs_gateway(std::string_view mode) { return mode == "http" || mode == "https" || mode == "socks5"; }

Result<StartedGateway> start_route_gateway(const profiles::BrowserProfile& profile, std::string_view user,
                                           std::string_view password) {
  const std::string_view mode = profile.proxyMode;
  const std::string_view label = mode == "http" ? "HTTP 代理" : mode == "https" ? "HTTPS 代理" : "SOCKS5";
  if (!profile.proxyPort || *profile.proxyPort == 0) return fail(std::string("代理端口不能为空"));
  // getaddrinfo does not accept an IPv6 address in brackets.
  const std::string_view host = proxies::strip_host_brackets(profile.proxyHost);
  auto addresses = TRY(resolve_gateway_upstream(host, *profile.proxyPort, label));
  StartedGateway started;
  started.cell = std::make_shared<IdentityCell>();
  // The check shares the cell, which is still empty here; bind_gateway_to_launcher fills it once
  // the process exists.
  auto check = make_browser_peer_check(started.cell);
  loopback_gateway::UpstreamAddressSnapshot snapshot{std::move(addresses)};
  auto name = loopback_gateway::SecretBytes::copy_of(user);
  auto secret = loopback_gateway::SecretBytes::copy_of(password);
  // A placeholder that one of the three branches below replaces. Any mode other than http and
  // https ends up at SOCKS5, so callers must ask needs_gateway first.
  Result<loopback_gateway::LoopbackProxyGateway> gateway = fail(std::string());
  if (mode == "http")
    gateway = http_proxy_gateway::start_http_proxy_gateway(std::move(snapshot), std::move(name), std::move(secret), check);
  else if (mode == "https")
    gateway = http_proxy_gateway::start_https_proxy_gateway(std::move(snapshot), host, std::move(name),
                                                            std::move(secret), check);
  else
    gateway = socks5_gateway::start_socks5_gateway(std::move(snapshot), std::move(name), std::move(secret), check);
  if (!gateway) return fail(gateway.error());
  started.gateway = std::make_shared<loopback_gateway::LoopbackProxyGateway>(std::move(*gateway));
  started.socks5 = mode == "socks5";
  return started;
}

// The launcher's identity goes into the gateway's cell; the guard then lives with the browser's record.
Status bind_gateway_to_launcher(ManagedBrowser& browser, StartedGateway& started) {
  if (!browser.launcherIdentity) {
    started.gateway.reset();
    return fail(std::string(started.socks5 ? "无法绑定 SOCKS5 网关到 Edge 启动器身份"
                                           : "无法绑定 HTTP 代理网关到 Edge 启动器身份"));
  }
  // Filling the cell releases the peer checks waiting for it. The move afterwards leaves the
  // StartedGateway empty, with the browser's record as owner.
  started.cell->fill(*browser.launcherIdentity);
  if (started.socks5)
    browser.set_socks5_gateway(std::move(started.gateway));
  else
    browser.set_http_gateway(std::move(started.gateway));
  return ok();
}

}  // namespace

Result<std::vector<platform::SocketAddress>> resolve_gateway_upstream(std::string_view host, std::uint16_t port,
                                                                      std::string_view label) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once per type. The service is a
  // number in text form, so AI_NUMERICSERV avoids a lookup by service name.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string name(host);
  const std::string service = std::to_string(port);
  errno = 0;
  const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // errno carries meaning only for EAI_SYSTEM and is saved before another call can change it. A
    // resolver code of EAI_AGAIN and a system error of ETIMEDOUT both end up as the timeout text.
    const int error = errno;
    std::string_view reason = "DNS 解析失败";
    if (rc == EAI_NONAME || rc == EAI_NODATA) reason = "DNS 未返回地址";
    else if (rc == EAI_AGAIN) reason = "DNS 解析超时";
    else if (rc == EAI_SYSTEM && (error == EACCES || error == EPERM)) reason = "DNS 解析被系统策略拒绝";
    else if (rc == EAI_SYSTEM && error == ETIMEDOUT) reason = "DNS 解析超时";
    return fail(format_message("无法解析{}上游地址：{}", label, reason));
  }
  std::vector<platform::SocketAddress> found;
  for (addrinfo* p = list; p; p = p->ai_next)
    if (p->ai_family == AF_INET || p->ai_family == AF_INET6) found.push_back(from_addrinfo(*p));
  ::freeaddrinfo(list);
  // The entries were copied out, so the resolver's list is already freed here. Order comes from
  // order_resolved_addresses, and an empty result is an error, so on success the caller has at
  // least one address.
  auto ordered = proxies::order_resolved_addresses(std::move(found));
  if (ordered.empty()) return fail(format_message("{}上游地址没有可用的 IPv4 或 IPv6 结果", label));
  return ordered;
}

std::string join_launch_errors(const std::string& failure, const Status& cleanup) {
  // A cleanup that succeeded adds nothing to the message; one that failed is appended, so neither
  // error hides the other.
  if (cleanup) return failure;
  return format_message("{}；{}", failure, cleanup.error());
}

std::vector<std::string> environment_with_temp(const fs::path& folder) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    // Inherited values are dropped before the new ones are added, since a name listed twice would
    // leave it to the reader which one counts. The equals sign is part of the match, so TEMPLATE=x
    // is kept.
    if (entry.starts_with("TEMP=") || entry.starts_with("TMP=") || entry.starts_with("TMPDIR=")) continue;
    out.emplace_back(entry);
  }
  for (const char* name : {"TEMP=", "TMP=", "TMPDIR="}) out.push_back(name + folder.string());
  return out;
}

std::vector<std::string> browser_environment(const fs::path& temp_folder, std::string_view locale) {
  std::vector<std::string> out = environment_with_temp(temp_folder);
  // The inherited LANGUAGE goes even when the locale is empty, and then none is set. Otherwise
  // "zh-CN" becomes LANGUAGE=zh_CN, with the underscore that gettext expects.
  std::erase_if(out, [](const std::string& entry) { return entry.starts_with("LANGUAGE="); });
  std::string language(locale);
  std::replace(language.begin(), language.end(), '-', '_');
  if (!language.empty()) out.push_back("LANGUAGE=" + language);
  return out;
}

// Writes the first Preferences file of a new profile. An existing regular file is left as it is,
// whatever it contains, so repeated launches do not reset it.
Status ensure_session_preferences(const fs::path& data_directory) {
  const fs::path folder = data_directory / "Default";
  auto info = platform::stat_no_follow(folder);
  if (!info) {
    if (info.error() != ENOENT) return fail(std::string("无法读取浏览器默认环境目录属性"));
    if (::mkdir(folder.c_str(), 0700) != 0) return fail(std::string("无法创建浏览器默认环境目录"));
  } else if (info->kind != platform::FileKind::Directory || info->is_reparse_point) {
    return fail(std::string("浏览器默认环境目录不是普通本地目录，已拒绝初始化"));
  }
  const fs::path preferences = folder / "Preferences";
  auto existing = platform::stat_no_follow(preferences);
  if (existing) {
    if (existing->kind == platform::FileKind::Directory || existing->kind == platform::FileKind::Symlink ||
        existing->is_reparse_point)
      return fail(std::string("浏览器首选项不是普通文件，已拒绝初始化"));
    return ok();
  }
  if (existing.error() != ENOENT) return fail(std::string("无法读取浏览器首选项属性"));
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail(std::string("无法检查浏览器默认环境目录"));
  bool has_entries = false;
  // readdir returns null both at the end and on an error. Clearing errno first tells them apart,
  // and the value is saved below before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      has_entries = true;
      break;
    }
  }
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) return fail(std::string("无法检查浏览器默认环境目录"));
  // Other data without a Preferences file means that the profile is not new, so it is refused and
  // not given fresh settings.
  if (has_entries) return fail(std::string("环境已有浏览器数据但缺少首选项，已拒绝覆盖初始化"));
  auto file = platform::create_new_file(preferences);
  if (!file) return fail(std::string("无法安全创建新环境会话首选项"));
  // A partly written file must not remain: the next launch would find it, take it for existing
  // preferences and return success.
  if (!platform::write_all(file->get(), kNewSessionPreferences) || !platform::sync_fd(file->get())) {
    (void)file->close();
    (void)platform::remove_file(preferences);
    return fail(std::string("无法保存新环境会话首选项，浏览器未启动"));
  }
  return ok();
}

Result<fs::path> prepare_profile_runtime_temp(platform::SpawnRequest& request, const fs::path& data_directory) {
  TRY(storage::ensure_plain_directory(data_directory, "环境数据目录"));
  auto root = platform::final_path(data_directory);
  if (!root) return fail(std::string("无法规范化环境临时目录根"));
  const fs::path folder = *root / kRuntimeTempFolderName;
  // A folder from an earlier launch is fine, but EEXIST is also what a file or a link of that name
  // gives, so the plain-directory check follows in both cases.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(std::string("无法创建环境专属临时目录，浏览器未启动"));
  TRY(storage::ensure_plain_directory(folder, "环境专属临时目录"));
  auto canonical = platform::final_path(folder);
  if (!canonical) return fail(std::string("无法规范化环境专属临时目录"));
  // The resolved folder must still lie directly in the profile's root. If /d/p/tmp resolved to
  // /e/tmp, its parent would be /e instead of /d/p and the launch would stop.
  if (!same_components(canonical->parent_path(), *root)) return fail(std::string("环境临时目录逃逸边界，浏览器未启动"));
  request.environment = environment_with_temp(*canonical);
  return *canonical;
}

Result<ManagedBrowser> launch_profile_browser(const ProfileLaunchRequest& r) {
  const profiles::BrowserProfile& profile = r.profile;
  auto canonical = platform::final_path(r.dataDirectory);
  if (!canonical) return fail(with_os_error("无法规范化浏览器数据目录：{}", canonical.error()));
  const BrowserEngine engine =
      profile.browserEngine == profiles::BrowserEngine::Chromium ? BrowserEngine::Chromium : BrowserEngine::Edge;
  TRY(check_debugging_port_gate(engine, r.debuggingPort.has_value(), cloud_account_selected()));
  // Runs before the steps below that write into the folder, the session preferences and the
  // temporary directory, so a planted link is found before anything could be written through it.
  TRY(check_profile_folder_links(*canonical));
  // The kernel store lies in the same data root as the profile, so a Chromium-engine profile below a folder
  // named with such bytes has no program whose identity can be recorded.
  if (engine == BrowserEngine::Chromium && !is_valid_utf8(canonical->native()))
    return fail(std::string(kProgramPathNotText));
  BrowserExecutable executable = TRY(resolve_browser_executable(BrowserChoice{engine, profile.chromiumKernelVersion}, *canonical));
  auto held = std::make_shared<HeldBrowserPaths>();
  // Linux takes a data folder of any length; only the temporary folder, whose sockets have a length limit,
  // may need a short link (below).
  held->data = TRY(browser_paths::prepare_short_browser_paths(*canonical, SIZE_MAX));
  if (engine == BrowserEngine::Chromium) TRY(ensure_session_preferences(*canonical));
  // A website session is only ever handed over by a cloud account, which this build cannot serve.
  if (r.websiteSessionRestore) return fail(std::string("无法读取云端会话启动设置"));

  // A kernel whose executable path is too long to start from where it is runs from its verified short copy;
  // the kernel must still be the same one afterwards. Where the local data folder is itself too long to hold a
  // short copy, the verified kernel starts from where it is: Linux has no limit that the copy would get around.
  std::shared_ptr<browser_paths::ShortKernelCopy> alias;
  if (browser_paths::kernel_path_needs_short_copy(executable.executable) && browser_paths::short_kernel_copy_fits()) {
    alias = std::make_shared<browser_paths::ShortKernelCopy>(
        TRY(browser_paths::prepare_short_kernel_copy(executable.executable)));
    // Copying takes time, and the active kernel may change meanwhile. The second lookup must give
    // the same path and version, or the copy would belong to a kernel that is no longer the chosen
    // one.
    BrowserExecutable again =
        TRY(resolve_browser_executable(BrowserChoice{engine, profile.chromiumKernelVersion}, *canonical));
    if (!same_components(again.executable, executable.executable) || again.version != executable.version)
      return fail(std::string("长路径内核校验期间活动版本发生变化，原环境和登录数据已保留"));
  }

  platform::SpawnRequest request;
  request.program = alias ? alias->executable.string() : executable.executable.string();
  if (!is_valid_utf8(request.program)) return fail(std::string(kProgramPathNotText));
  // The descriptor is borrowed: alias keeps it open through the start and then moves into the
  // browser's record.
  if (alias) request.exec_fd = alias->executable_fd.get();
  const fs::path temp = TRY(prepare_profile_runtime_temp(request, *canonical));
  // The browser is given the temporary folder in the form its own sockets fit in.
  held->temp = TRY(browser_paths::prepare_browser_temp_directory(temp));
  // Replaces the environment that prepare_profile_runtime_temp set, because the temporary folder
  // may now have a shorter path and LANGUAGE has to follow the profile.
  request.environment = browser_environment(held->temp.path, profile.locale);
  request.umask = kBrowserUmask;

  // A user name in the request wins even when it is empty; the profile's own name is used only
  // when the request has none.
  const std::string user = r.proxyUsername.value_or(profile.proxyUsername);
  const bool authenticated = is_authenticated_route(profile.proxyMode, user, r.proxyPassword);

  BrowserLaunchInputs inputs;
  inputs.engine = engine;
  inputs.data_directory = held->data.path;
  inputs.locale = profile.locale;
  inputs.proxy_mode = profile.proxyMode;
  inputs.proxy_host = profile.proxyHost;
  inputs.proxy_port = profile.proxyPort;
  inputs.proxy_username = user;
  inputs.proxy_password = r.proxyPassword;
  inputs.debugging_port = r.debuggingPort;
  inputs.headless = r.headless;
  inputs.extra_extensions = r.extraExtensions;
  inputs.start_url = profile.startUrl;
  inputs.running_as_root = running_as_root();
  // Credentials never reach the browser: it speaks to a loopback gateway of ours, which adds them upstream.
  std::optional<StartedGateway> gateway;
  if (authenticated && needs_gateway(profile.proxyMode)) {
    // Must come before the arguments are built, since they need the port on which the gateway
    // listens. If a later step fails before the browser takes over the gateway, this local still
    // owns it and releases it on return.
    gateway = TRY(start_route_gateway(profile, user, r.proxyPassword.value_or(std::string())));
    inputs.gateway = LoopbackGatewayAddress{"127.0.0.1", gateway->gateway->local_address().port};
  }
  CommandArguments arguments = TRY(build_browser_arguments(inputs));
  // By convention the first argument is the program itself; the browser's switches follow it.
  request.arguments = {request.program};
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());

  ManagedBrowser browser =
      r.debuggingPort ? TRY(resume_job_bound_main_thread(request)) : TRY(start_browser_process(request));
  browser.browserDataPath = held->data.path;
  // The record shares ownership of both folders, so they outlive this call.
  browser.browserPaths = held;
  browser.executableAlias = alias;
  if (gateway) {
    // The launcher's identity exists only now. If binding fails the browser is already running, so
    // it is stopped here, and an error from the stop is joined to the first one.
    if (auto bound = bind_gateway_to_launcher(browser, *gateway); !bound) {
      auto stopped = stop_browser_gracefully(browser);
      return fail(join_launch_errors(bound.error(), stopped));
    }
  }

  LaunchIsolationBinding binding;
  // The canonical folder is recorded here, whereas browserDataPath above keeps the path that the
  // browser was given.
  binding.dataDirectory = *canonical;
  // The digest is given mode, host, port and whether the route is authenticated, but neither user
  // name nor password, so changing only those leaves it the same as long as the route stays
  // authenticated.
  binding.proxyRouteSha256 = proxy_route_digest(profile.proxyMode, profile.proxyHost, profile.proxyPort, authenticated);
  binding.proxyMode = profile.proxyMode;
  binding.debuggingPort = r.debuggingPort;
  binding.authenticatedProxy = authenticated;
  binding.managedProxyPool = false;
  browser.isolationBinding = std::move(binding);
  return browser;
}

}  // namespace dovevid::browser

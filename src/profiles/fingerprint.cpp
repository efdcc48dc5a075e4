#include "profiles/fingerprint.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/digest.hpp"
#include "base/format.hpp"
#include "base/record_reader.hpp"
#include "platform/files.hpp"
#include "profiles/field_rules.hpp"
#include "storage/atomic_json.hpp"
#include "storage/plain_directory.hpp"

namespace dovevid::profiles {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;

namespace {

constexpr std::string_view kDefaultLabel = "dovevid-fingerprint-default-v1";
constexpr std::string_view kBindingLabel = "dovevid-fingerprint-profile-binding-v1";
constexpr std::string_view kSummaryLabel = "dovevid-fingerprint-summary-v1";
constexpr std::string_view kInvalidMessage = "环境指纹配置无效或与当前环境不匹配";
constexpr std::uint64_t kMaxFileBytes = 4096;

std::string label_then(std::string_view label, std::string_view rest) {
  std::string bytes(label);
  bytes.push_back('\0');
  bytes.append(rest);
  return bytes;
}

const record::TypeRef& config_type() {
  static const record::TypeRef type = [] {
    auto spec = std::make_shared<record::RecordSpec>();
    spec->name = "PersistedFingerprintConfig";
    spec->fields = {record::required("formatVersion", record::u8()),
                    record::required("profileBindingSha256", record::text()),
                    record::required("seed", record::u32()),
                    record::required("screenWidth", record::u16()),
                    record::required("screenHeight", record::u16()),
                    record::required("deviceScaleFactor", record::f64()),
                    record::required("hardwareConcurrency", record::u16())};
    return record::record(spec);
  }();
  return type;
}

bool is_valid_screen(std::uint16_t w, std::uint16_t h) {
  return (w == 1920 && h == 1080) || (w == 1536 && h == 864) || (w == 1366 && h == 768);
}

std::string scale_text(double v) {
  if (v == 1.0) return "1";
  if (v == 1.25) return "1.25";
  if (v == 1.5) return "1.5";
  return record::shortest_double_text(v);
}

long online_processors() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 0;
}

}  // namespace

std::string profile_binding_sha256(std::string_view profile_id) {
  return sha256_lower_hex(label_then(kBindingLabel, profile_id));
}

PersistedFingerprintConfig choose_fingerprint_values(std::string_view profile_id, long processor_count) {
  const Sha256Digest d = sha256(label_then(kDefaultLabel, profile_id));
  PersistedFingerprintConfig c;
  c.seed = static_cast<std::uint32_t>(d[0]) | (static_cast<std::uint32_t>(d[1]) << 8) |
           (static_cast<std::uint32_t>(d[2]) << 16) | (static_cast<std::uint32_t>(d[3]) << 24);
  if (c.seed == 0) c.seed = 1;
  switch (d[4] % 3) {
    case 0: c.screenWidth = 1366; c.screenHeight = 768; c.deviceScaleFactor = 1; break;
    case 1: c.screenWidth = 1920; c.screenHeight = 1080; c.deviceScaleFactor = 1.25; break;
    default: c.screenWidth = 1536; c.screenHeight = 864; c.deviceScaleFactor = 1.5; break;
  }
  long n = processor_count <= 0 ? 4 : std::min<long>(processor_count, 256);
  std::vector<std::uint16_t> candidates;
  for (std::uint16_t k : {4, 8, 12, 16})
    if (k <= n) candidates.push_back(k);
  c.hardwareConcurrency = candidates.empty() ? static_cast<std::uint16_t>(n) : candidates[d[5] % candidates.size()];
  c.formatVersion = 1;
  c.profileBindingSha256 = profile_binding_sha256(profile_id);
  return c;
}

std::string accept_language_for(std::string_view locale) {
  return std::string(locale) + "," + std::string(locale.substr(0, locale.find('-')));
}

Json to_json(const PersistedFingerprintConfig& c) {
  Json o = Json::object();
  o["formatVersion"] = c.formatVersion;
  o["profileBindingSha256"] = c.profileBindingSha256;
  o["seed"] = c.seed;
  o["screenWidth"] = c.screenWidth;
  o["screenHeight"] = c.screenHeight;
  o["deviceScaleFactor"] = c.deviceScaleFactor;
  o["hardwareConcurrency"] = c.hardwareConcurrency;
  return o;
}

Result<PersistedFingerprintConfig> read_fingerprint_file(const fs::path& path, std::string_view profile_id) {
  auto info = pf::stat_no_follow(path);
  if (!info) return fail("无法读取环境指纹配置属性：" + os_error_text(info.error()));
  if (info->kind != pf::FileKind::Regular || info->is_reparse_point || info->size == 0 || info->size > kMaxFileBytes)
    return fail(std::string("环境指纹配置不是可信普通文件或大小异常"));
  auto read = pf::read_regular_file_bounded(path, kMaxFileBytes);
  if (!read) {
    if (read.error().kind == pf::ReadFailureKind::Io || read.error().kind == pf::ReadFailureKind::NotFound)
      return fail("无法读取环境指纹配置：" + os_error_text(read.error().error_number ? read.error().error_number : ENOENT));
    if (read.error().kind == pf::ReadFailureKind::Changed) return fail("无法读取环境指纹配置：" + os_error_text(EAGAIN));
    return fail(std::string("环境指纹配置不是可信普通文件或大小异常"));
  }
  if (read->bytes.empty()) return fail(std::string("环境指纹配置不是可信普通文件或大小异常"));
  auto value = record::read_from_text(*config_type(), read->bytes);
  if (!value) return fail("环境指纹配置已损坏：" + value.error());
  PersistedFingerprintConfig c;
  c.formatVersion = value->at("formatVersion").get<std::uint8_t>();
  c.profileBindingSha256 = value->at("profileBindingSha256").get<std::string>();
  c.seed = value->at("seed").get<std::uint32_t>();
  c.screenWidth = value->at("screenWidth").get<std::uint16_t>();
  c.screenHeight = value->at("screenHeight").get<std::uint16_t>();
  c.deviceScaleFactor = value->at("deviceScaleFactor").get<double>();
  c.hardwareConcurrency = value->at("hardwareConcurrency").get<std::uint16_t>();
  const double f = c.deviceScaleFactor;
  if (c.formatVersion != 1 || c.profileBindingSha256 != profile_binding_sha256(profile_id) || c.seed == 0 ||
      !is_valid_screen(c.screenWidth, c.screenHeight) || c.hardwareConcurrency < 1 || c.hardwareConcurrency > 256 ||
      !(f == 1.0 || f == 1.25 || f == 1.5))
    return fail(std::string(kInvalidMessage));
  return c;
}

namespace {

Result<PersistedFingerprintConfig> load_or_create(std::string_view profile_id, const fs::path& data_dir, bool& created) {
  TRY(storage::ensure_plain_directory(data_dir, "环境数据目录"));
  const fs::path path = data_dir / kFingerprintFileName;
  auto info = pf::stat_no_follow(path);
  if (info) return read_fingerprint_file(path, profile_id);
  if (info.error() != ENOENT) return fail("无法读取环境指纹配置：" + os_error_text(info.error()));
  PersistedFingerprintConfig chosen = choose_fingerprint_values(profile_id, online_processors());
  auto text = dump_json_pretty(to_json(chosen));
  if (!text) return fail("无法生成环境指纹配置：" + text.error());
  // Published only where no file is: a file another writer put there meanwhile is read, never replaced.
  auto written = storage::create_json_exclusively(path, *text);
  if (!written) return fail("无法保存环境指纹配置：" + written.error());
  created = *written;
  auto back = TRY(read_fingerprint_file(path, profile_id));
  if (!(back == chosen)) return fail(std::string("环境指纹配置写入后复核不一致"));
  return back;
}

}  // namespace

Result<FingerprintLaunchSettings> load_fingerprint_config(std::string_view profile_id, std::string_view locale,
                                                          const fs::path& data_dir) {
  if (!is_valid_profile_id(profile_id)) return fail(std::string("环境 ID 无效，无法加载指纹配置"));
  bool created = false;
  auto c = TRY(load_or_create(profile_id, data_dir, created));
  FingerprintLaunchSettings s;
  s.locale = std::string(locale);
  s.acceptLanguage = accept_language_for(locale);
  s.timezone = std::string(default_time_zone_for_locale(locale));
  s.deviceScaleFactor = c.deviceScaleFactor;
  s.seed = c.seed;
  s.screenWidth = c.screenWidth;
  s.screenHeight = c.screenHeight;
  s.hardwareConcurrency = c.hardwareConcurrency;
  return s;
}

Result<bool> ensure_fingerprint_file(std::string_view profile_id, std::string_view locale, const fs::path& data_dir) {
  if (!is_valid_profile_id(profile_id)) return fail(std::string("环境 ID 无效，无法保存指纹配置"));
  TRY(storage::ensure_plain_directory(data_dir, "环境数据目录"));
  auto info = pf::stat_no_follow(data_dir / kFingerprintFileName);
  if (!info && info.error() != ENOENT) return fail("无法读取环境指纹配置：" + os_error_text(info.error()));
  const bool missing = !info;
  TRY(load_fingerprint_config(profile_id, locale, data_dir));
  return missing;
}

std::vector<std::string> fingerprint_switches(const FingerprintLaunchSettings& s) {
  return {"--fingerprint=" + std::to_string(s.seed),
          "--fingerprint-platform=windows",
          "--fingerprint-platform-version=19.0.0",
          "--fingerprint-hardware-concurrency=" + std::to_string(s.hardwareConcurrency),
          "--lang=" + s.locale,
          "--accept-lang=" + s.acceptLanguage,
          "--timezone=" + s.timezone,
          "--fingerprint-screen-width=" + std::to_string(s.screenWidth),
          "--fingerprint-screen-height=" + std::to_string(s.screenHeight),
          "--force-device-scale-factor=" + scale_text(s.deviceScaleFactor),
          "--disable-spoofing=font,gpu"};
}

Result<Json> build_fingerprint_summary(std::string_view profile_id, std::string_view locale,
                                       const std::optional<std::string>& fingerprint_timezone, const fs::path& data_dir) {
  if (!is_valid_profile_id(profile_id)) return fail(std::string("环境 ID 无效，无法读取指纹配置"));
  TRY(storage::ensure_plain_directory(data_dir, "环境数据目录"));
  auto c = TRY(read_fingerprint_file(data_dir / kFingerprintFileName, profile_id));
  std::string zone = TRY(resolve_fingerprint_time_zone(locale, fingerprint_timezone));
  auto compact = dump_json_compact(to_json(c));
  if (!compact) return fail("无法生成环境指纹摘要：" + compact.error());
  std::string bytes = label_then(kSummaryLabel, *compact);
  bytes.push_back('\0');
  bytes.append(locale);
  bytes.push_back('\0');
  bytes.append(zone);
  Json o = Json::object();
  o["formatVersion"] = 1;
  o["profileId"] = std::string(profile_id);
  o["engine"] = "chromium";
  o["status"] = "persisted";
  o["configurationSha256"] = sha256_upper_hex(bytes);
  o["language"] = std::string(locale);
  o["acceptLanguage"] = accept_language_for(locale);
  o["timezone"] = zone;
  o["screenWidth"] = c.screenWidth;
  o["screenHeight"] = c.screenHeight;
  o["deviceScaleFactor"] = c.deviceScaleFactor;
  o["hardwareConcurrency"] = c.hardwareConcurrency;
  o["uaClientHintsMode"] = "actual-kernel";
  o["canvasWebglMode"] = "native-seeded";
  return o;
}

}  // namespace dovevid::profiles

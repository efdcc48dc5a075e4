/*
 * Turns proxy records and their check samples into JSON and back. Reading goes through one
 * template, read_struct, which walks an object or an array, maps each member to an index in a
 * field-name table and hands it to a per-struct switch, so the tables, the lists of required
 * indexes and the switch cases have to agree. The first problem found ends the reading and comes
 * back as the message. Writing names the members by hand in the same order, so that its output can
 * be read again in either form.
 */
#include "proxies/proxy_record.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "base/format.hpp"

namespace dovevid::proxies {
namespace {

// The position in this table is the case number in read_record_field, the slot in the seen array
// and the place in the positional form. A name inserted in the middle shifts the later cases and
// the later entries of kRecordRequired; `port`, for example, is 12 in all of them.
constexpr std::array<std::string_view, 28> kRecordFields{
    "id",          "name",          "provider",          "group",        "tags",      "notes",
    "expiresOn",   "favorite",      "enabled",           "assignmentLimit", "proxyMode", "host",
    "port",        "hasAuthentication", "status",        "exitIp",       "confirmedExitIp", "country",
    "region",      "city",          "latencyMs",         "lastCheckedAt", "lastCheckTransport", "errorMessage",
    "createdAt",   "updatedAt",     "recentChecks",      "assignedProfiles"};
// Fields that must be present, by index.
constexpr std::array<int, 13> kRecordRequired{0, 1, 2, 10, 11, 12, 13, 14, 17, 18, 19, 24, 25};

constexpr std::array<std::string_view, 3> kSampleFields{"status", "latencyMs", "checkedAt"};
// Must ascend, like the record's list, because read_struct takes the last entry as the highest
// required index. The 2 makes a positional sample at least three long, so `latencyMs` may be left
// out by name but needs a null by position.
constexpr std::array<int, 2> kSampleRequired{0, 2};

std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_of(v), expected);
}

// N is deduced from the table, so the message lists just the names the reader accepts, in table
// order.
template <std::size_t N>
std::string unknown_field(std::string_view key, const std::array<std::string_view, N>& fields) {
  std::string list;
  for (std::size_t i = 0; i < N; ++i) list += fmt::format("{}`{}`", i ? ", " : "", fields[i]);
  return fmt::format("unknown field `{}`, expected one of {}", key, list);
}

// A null is refused here and taken by read_optional_string, which is why `group` as null fails
// while `exitIp` as null reads.
Status read_string(const Json& v, std::string& out) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return ok();
}
Status read_optional_string(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return ok();
  }
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return ok();
}
Status read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return ok();
}
// The unsigned test has to come first: is_number_integer is also true for unsigned values, so what
// reaches the second test is a signed one, such as -1 from a document. Floating point is refused
// even when integral, so 1.0 ends in invalid_type. The type text only serves the message; the
// range comes from max.
Result<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, std::string_view type) {
  if (v.is_number_unsigned()) {
    std::uint64_t n = v.get<std::uint64_t>();
    if (n > max) return fail(fmt::format("invalid value: integer `{}`, expected {}", n, type));
    return n;
  }
  if (v.is_number_integer()) return fail(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), type));
  return fail(invalid_type(v, type));
}
// 128 bits may be written. The document parser keeps integers beyond 64 bits only as floating point; an
// integral value there below 2^128 is taken, saturated to 64 bits.
Status read_latency(const Json& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return ok();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bounds are 2^64 and 2^128. 18446744073709551616 arrives as the double 2^64 and is taken;
    // 7.0 fails the lower bound and 2^128 the upper one, and both fall through to read_unsigned,
    // which refuses them as floating point.
    if (d >= 18446744073709551616.0 && d < 340282366920938463463374607431768211456.0 && std::floor(d) == d) {
      out = std::numeric_limits<std::uint64_t>::max();
      return ok();
    }
  }
  out = TRY(read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u128"));
  return ok();
}

Status read_sample_field(ProxyHealthSample& s, int index, const Json& v) {
  switch (index) {
    case 0: return read_string(v, s.status);
    case 1: return read_latency(v, s.latency_ms);
    case 2: return read_string(v, s.checked_at);
  }
  // Reached only for an index without a case. A name added to the table but not to the switch
  // would be accepted and its value dropped without an error.
  return ok();
}

// Checks type and width only. Ranges, text rules and links between members are left to
// validate_proxy_store_at.
Status read_record_field(ProxyRecord& r, int index, const Json& v) {
  switch (index) {
    case 0: return read_string(v, r.id);
    case 1: return read_string(v, r.name);
    case 2: return read_string(v, r.provider);
    case 3: return read_string(v, r.group);
    case 4: {
      if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
      r.tags.clear();
      for (const Json& tag : v) {
        if (!tag.is_string()) return fail(invalid_type(tag, "a string"));
        r.tags.push_back(tag.get<std::string>());
      }
      return ok();
    }
    case 5: return read_string(v, r.notes);
    case 6: return read_optional_string(v, r.expires_on);
    case 7: return read_bool(v, r.favorite);
    case 8: return read_bool(v, r.enabled);
    case 9: r.assignment_limit = TRY(read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64")); return ok();
    case 10: return read_string(v, r.proxy_mode);
    case 11: return read_string(v, r.host);
    // The cast loses nothing, because read_unsigned has already refused anything above 65535. Port
    // 0 passes here and is refused by the store's validation.
    case 12: r.port = static_cast<std::uint16_t>(TRY(read_unsigned(v, 65535, "u16"))); return ok();
    case 13: return read_bool(v, r.has_authentication);
    case 14: return read_string(v, r.status);
    case 15: return read_optional_string(v, r.exit_ip);
    case 16: return read_optional_string(v, r.confirmed_exit_ip);
    case 17: return read_string(v, r.country);
    case 18: return read_string(v, r.region);
    case 19: return read_string(v, r.city);
    case 20: return read_latency(v, r.latency_ms);
    case 21: return read_optional_string(v, r.last_checked_at);
    case 22: return read_optional_string(v, r.last_check_transport);
    case 23: return read_optional_string(v, r.error_message);
    case 24: return read_string(v, r.created_at);
    case 25: return read_string(v, r.updated_at);
    case 26: {
      if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
      r.recent_checks.clear();
      // A sample takes the same path as a record, so it may be an object or an array, and its
      // error comes out unchanged, without the sample's position.
      for (const Json& sample : v) r.recent_checks.push_back(TRY(proxy_health_sample_from_value(sample)));
      return ok();
    }
    case 27: r.assigned_profiles = TRY(read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64")); return ok();
  }
  return ok();
}

// The shared reading steps: an object by names (each once), or an array by position; then the required
// members in declared order.
template <class T, std::size_t N, std::size_t R, class ReadField>
Result<T> read_struct(const Json& value, std::string_view struct_name, const std::array<std::string_view, N>& fields,
                      const std::array<int, R>& required, ReadField read_field) {
  // Value-initialised, so members left out keep the struct's defaults, such as enabled = true and
  // assignment_limit = 1.
  T out{};
  std::array<bool, N> seen{};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      int index = -1;
      // Names are compared exactly, so `Id` does not match `id`; -1 stays when nothing matches.
      for (std::size_t i = 0; i < N; ++i)
        if (fields[i] == it.key()) index = static_cast<int>(i);
      if (index < 0) return fail(unknown_field(it.key(), fields));
      if (seen[index]) return fail(fmt::format("duplicate field `{}`", it.key()));
      seen[index] = true;
      TRY(read_field(out, index, it.value()));
    }
  } else if (value.is_array()) {
    // Positional: the members in declared order; trailing members that have defaults may be left out.
    std::size_t least = static_cast<std::size_t>(required.back()) + 1;
    // A record needs 25 + 1 = 26 elements and may have up to 28; a sample needs 2 + 1 = 3, which
    // is also its maximum.
    if (value.size() < least || value.size() > N)
      return fail(fmt::format("invalid length {}, expected {} with {} elements", value.size(), struct_name, N));
    // Optional members in the middle cannot be skipped by position: each slot is read by its own
    // rule, so an absent latency needs a null and an empty group needs an empty string.
    for (std::size_t i = 0; i < value.size(); ++i) {
      seen[i] = true;
      TRY(read_field(out, static_cast<int>(i), value[i]));
    }
  } else {
    return fail(invalid_type(value, struct_name));
  }
  // Names the first gap in table order: without `host` and `port` the message is about `host`. An
  // array that passed the length check has these slots filled already.
  for (int index : required)
    if (!seen[index]) return fail(fmt::format("missing field `{}`", fields[index]));
  return out;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_u64(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// Compared with last_check_transport by both the validator and proxy_check_is_fresh, so changing
// has_authentication alone is enough to make an earlier check no longer match.
std::optional<std::string_view> proxy_check_transport(const ProxyRecord& record) {
  if (record.proxy_mode != "http" && record.proxy_mode != "https" && record.proxy_mode != "socks5") return std::nullopt;
  return record.has_authentication ? kTransportGateway : kTransportDirect;
}

Json proxy_health_sample_to_json(const ProxyHealthSample& s) {
  Json j = Json::object();
  j["status"] = s.status;
  j["latencyMs"] = optional_u64(s.latency_ms);
  j["checkedAt"] = s.checked_at;
  return j;
}

// The order of these assignments is the order of the output, and it must follow kRecordFields,
// since the values alone can be read back by position.
Json proxy_record_to_json(const ProxyRecord& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["provider"] = r.provider;
  j["group"] = r.group;
  // Set to an array before the loop, so that no tags are written as `[]`; the reader refuses a
  // null here. The same holds for `recentChecks`.
  j["tags"] = Json::array();
  for (const auto& tag : r.tags) j["tags"].push_back(tag);
  j["notes"] = r.notes;
  j["expiresOn"] = optional_text(r.expires_on);
  j["favorite"] = r.favorite;
  j["enabled"] = r.enabled;
  j["assignmentLimit"] = r.assignment_limit;
  j["proxyMode"] = r.proxy_mode;
  j["host"] = r.host;
  j["port"] = r.port;
  j["hasAuthentication"] = r.has_authentication;
  j["status"] = r.status;
  j["exitIp"] = optional_text(r.exit_ip);
  j["confirmedExitIp"] = optional_text(r.confirmed_exit_ip);
  j["country"] = r.country;
  j["region"] = r.region;
  j["city"] = r.city;
  j["latencyMs"] = optional_u64(r.latency_ms);
  j["lastCheckedAt"] = optional_text(r.last_checked_at);
  j["lastCheckTransport"] = optional_text(r.last_check_transport);
  j["errorMessage"] = optional_text(r.error_message);
  j["createdAt"] = r.created_at;
  j["updatedAt"] = r.updated_at;
  j["recentChecks"] = Json::array();
  for (const auto& s : r.recent_checks) j["recentChecks"].push_back(proxy_health_sample_to_json(s));
  j["assignedProfiles"] = r.assigned_profiles;
  return j;
}

Result<ProxyHealthSample> proxy_health_sample_from_value(const Json& value) {
  return read_struct<ProxyHealthSample>(value, "struct ProxyHealthSample", kSampleFields, kSampleRequired,
                                        &read_sample_field);
}

Result<ProxyRecord> proxy_record_from_value(const Json& value) {
  return read_struct<ProxyRecord>(value, "struct ProxyRecord", kRecordFields, kRecordRequired, &read_record_field);
}

// One faulty record refuses the list, and no partial result is returned. Only the shape is judged
// here: two records with the same id still pass.
Result<std::vector<ProxyRecord>> parse_proxy_records(std::string_view bytes) {
  Json document = TRY(parse_json_strict(bytes, "invalid JSON: a syntax error, invalid UTF-8 or a duplicate field",
                                        StrictJsonLimits{4 * 1024 * 1024 + 1, 64}));
  if (!document.is_array()) return fail(invalid_type(document, "a sequence"));
  std::vector<ProxyRecord> records;
  records.reserve(document.size());
  for (const Json& element : document) records.push_back(TRY(proxy_record_from_value(element)));
  return records;
}

Result<std::string> serialize_proxy_records(const std::vector<ProxyRecord>& records) {
  if (records.empty()) return std::string("[]");
  Json array = Json::array();
  for (const auto& r : records) array.push_back(proxy_record_to_json(r));
  return dump_json_pretty(array);
}

}  // namespace dovevid::proxies

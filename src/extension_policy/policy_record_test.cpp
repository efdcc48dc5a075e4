/*
 * Drives the policy record's functions with in-memory values and compares exact results: compact
 * text, digests and error messages. The larger tests are tables in which each case changes a sound
 * base policy and names the message it must then give, or none. The messages are compared in full,
 * so the tables fix both their wording and which rule wins when several are broken. The last test
 * checks the rule digest against one computed by python3 in a child process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "extension_policy/policy_record.hpp"

namespace dovevid::extension_policy {
namespace {

const std::string kA(32, 'a');
const std::string kB(32, 'b');
// A valid id that the base policies below do not allow, so a case using it reaches the "not in the
// allowed list" rule instead of failing on the id's form.
const std::string kP(32, 'p');
const std::string kHex64(64, 'A');

// Writes n in base 16 with the letters a to p as digits, filling from the right: 0 gives the same
// id as kA, and 200 = 12*16 + 8 ends in "mi". Different n give different ids, which keeps the
// duplicate rule out of the tests that count.
std::string id_of(std::size_t n) {  // n-th distinct extension id
  std::string id(32, 'a');
  for (int i = 31; i >= 0 && n; --i, n /= 16) id[i] = static_cast<char>('a' + n % 16);
  return id;
}

// The text is compared byte for byte, so key order, spacing and the explicit null for an unset
// updatedAt are all part of the format. A change to any default rule shows up in the literal
// digest too.
TEST(ExtensionPolicyRecord, DefaultPolicyIsTheOneLineAndItsDigest) {
  auto compact = extension_policy_compact(default_extension_policy());
  ASSERT_TRUE(compact) << compact.error();
  EXPECT_EQ(*compact,
            R"({"formatVersion":4,"mode":"monitor","allowedExtensionIds":[],"requireTrustedSource":false,)"
            R"("requireManifestPin":false,"manifestPins":[],"requireContentPin":false,"contentPins":[],)"
            R"("requireProfileSetPin":false,"profileSetPins":[],"updatedAt":null})");
  auto digest = digest_extension_policy(default_extension_policy());
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, "15AFE821E35DB8ED3F70469208DEAB07DBD4F181CCA140FDD6914C64DBDBB752");
}

// An id is exactly 32 letters from a to p. Upper case is refused here although normalisation
// accepts it, because normalisation folds the case before an id is judged.
TEST(ExtensionPolicyRecord, ExtensionIds) {
  EXPECT_TRUE(is_extension_id(kA));
  EXPECT_TRUE(is_extension_id(kP));
  EXPECT_FALSE(is_extension_id(std::string(32, 'q')));
  EXPECT_FALSE(is_extension_id(std::string(32, 'A')));
  EXPECT_FALSE(is_extension_id(std::string(31, 'a')));
  EXPECT_FALSE(is_extension_id(std::string(33, 'a')));
  EXPECT_FALSE(is_extension_id(std::string(31, 'a') + "1"));
}

// One case: a change to a sound base and the first message (or none).
struct NormCase {
  // Printed when a case fails, as the loop reports no index.
  const char* name;
  std::function<void(ExtensionPolicySnapshot&)> change;
  std::string message;  // empty: passes
};

TEST(ExtensionPolicyRecord, NormalisationStopsAtTheFirstBrokenRuleInStepOrder) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Several cases break two rules at once to fix the order: a bad mode wins over a bad id, a pin's
  // bad id over its bad digest, and a list of 201 equal entries reports its length, not the
  // repeats. Ids are trimmed, even of the ideographic space U+3000, but " enforce" is refused
  // because the mode is not trimmed. The braced and the urn forms of one UUID count as the same
  // environment.
  std::vector<NormCase> cases = {
      {"mode", [](auto& s) { s.mode = "Monitor"; }, "扩展策略模式必须是 monitor 或 enforce"},
      {"mode before ids", [](auto& s) { s.mode = " enforce"; s.allowed_extension_ids = {"x"}; },
       "扩展策略模式必须是 monitor 或 enforce"},
      {"200 ids", [](auto& s) { s.allowed_extension_ids.clear(); for (int i = 0; i < 200; ++i) s.allowed_extension_ids.push_back(id_of(i)); }, ""},
      {"201 ids", [](auto& s) { s.allowed_extension_ids.clear(); for (int i = 0; i < 201; ++i) s.allowed_extension_ids.push_back(id_of(i)); }, "扩展白名单最多包含 200 个 ID"},
      {"upper with spaces", [](auto& s) { s.allowed_extension_ids = {"  " + std::string(32, 'P') + "\u3000"}; }, ""},
      {"letter q", [](auto& s) { s.allowed_extension_ids = {std::string(31, 'a') + "q"}; }, "扩展白名单包含无效 Chromium 扩展 ID"},
      {"case duplicate", [](auto& s) { s.allowed_extension_ids = {kA, std::string(32, 'A')}; }, "扩展白名单包含重复 ID"},
      {"pin empty digest", [](auto& s) { s.manifest_pins = {{kA, ""}}; }, "扩展清单钉住包含无效 SHA-256"},
      {"pin bad id first", [](auto& s) { s.manifest_pins = {{"zz", ""}}; }, "扩展清单钉住包含无效 Chromium 扩展 ID"},
      {"pin 63", [](auto& s) { s.manifest_pins = {{kA, std::string(63, 'a')}}; }, "扩展清单钉住包含无效 SHA-256"},
      {"pin 65", [](auto& s) { s.manifest_pins = {{kA, std::string(65, 'a')}}; }, "扩展清单钉住包含无效 SHA-256"},
      {"pin lower digest", [](auto& s) { s.manifest_pins = {{kA, std::string(64, 'f')}}; }, ""},
      {"pin not allowed", [](auto& s) { s.manifest_pins = {{kP, kHex64}}; }, "扩展清单钉住只能引用白名单中的扩展 ID"},
      {"pin duplicate", [](auto& s) { s.manifest_pins = {{kA, kHex64}, {" " + kA, kHex64}}; }, "扩展清单钉住包含重复 ID"},
      {"201 pins", [](auto& s) { s.manifest_pins.assign(201, {kA, kHex64}); }, "扩展清单钉住最多包含 200 项"},
      {"content not allowed", [](auto& s) { s.content_pins = {{kP, kHex64}}; }, "扩展全树钉住只能引用白名单中的扩展 ID"},
      {"content duplicate", [](auto& s) { s.content_pins = {{kB, kHex64}, {kB, kHex64}}; }, "扩展全树钉住包含重复 ID"},
      {"set bad uuid", [](auto& s) { s.profile_set_pins = {{"not-a-uuid", {}}}; }, "环境扩展集合钉住包含无效环境 ID"},
      {"set braces and urn duplicate", [uuid](auto& s) { s.profile_set_pins = {{"{" + uuid + "}", {}}, {"urn:uuid:0F8FAD5B-D9CB-469F-A165-70867728950E", {}}}; },
       "环境扩展集合钉住包含重复环境 ID"},
      {"set id not allowed", [uuid](auto& s) { s.profile_set_pins = {{uuid, {kP}}}; }, "环境扩展集合只能引用全局白名单中的扩展 ID"},
      {"set id repeated", [uuid](auto& s) { s.profile_set_pins = {{uuid, {kA, kA}}}; }, "环境扩展集合钉住包含重复扩展 ID"},
      {"set 201 ids", [uuid](auto& s) { s.profile_set_pins = {{uuid, std::vector<std::string>(201, kA)}}; }, "单个环境扩展集合最多包含 200 个扩展"},
  };
  for (const auto& c : cases) {
    ExtensionPolicySnapshot s;
    // The base list is out of order, which normalisation accepts. The stored-policy check refuses
    // the same order, as StoredCheckTable shows.
    s.allowed_extension_ids = {kB, kA};
    c.change(s);
    auto out = normalize_extension_policy_rules(s);
    if (c.message.empty()) {
      // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
      // asked of a successful result.
      EXPECT_TRUE(out) << c.name << ": " << out.error();
    } else {
      // ASSERT leaves the whole test here, so error() is not read from a case that wrongly passed;
      // the remaining cases then do not run.
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error(), c.message) << c.name;
    }
  }
}

// The total is counted across sets: ten sets of 200 make exactly 2000 and pass, and one member in
// an eleventh set makes 2001. No set exceeds 200, so the limit per set cannot be what fails.
TEST(ExtensionPolicyRecord, ProfileSetMemberTotalIsBoundedAt2000) {
  ExtensionPolicySnapshot s;
  for (int i = 0; i < 200; ++i) s.allowed_extension_ids.push_back(id_of(i));
  // Builds full + 1 sets, the last holding `extra` members, so pins(10, 0) also shows that an
  // empty set is accepted.
  auto pins = [&](int full, int extra) {
    s.profile_set_pins.clear();
    for (int p = 0; p < full + 1; ++p) {
      char uuid[40];
      // The text is 36 characters plus the terminator, which fits the 40-byte buffer. The number p
      // makes each environment id distinct, so the duplicate rule stays quiet.
      std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", p);
      int n = p < full ? 200 : extra;
      // Taking a prefix of the allowed list makes the members both allowed and distinct.
      s.profile_set_pins.push_back({uuid, std::vector<std::string>(s.allowed_extension_ids.begin(),
                                                                   s.allowed_extension_ids.begin() + n)});
    }
  };
  pins(10, 0);
  EXPECT_TRUE(normalize_extension_policy_rules(s));
  pins(10, 1);
  auto out = normalize_extension_policy_rules(s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "环境扩展集合成员总数最多为 2000");
}

// Input is trimmed, case-folded and reordered in one pass through the function: ids become lower
// case, digests upper case, UUIDs lower case with dashes. A pin moves together with its digest, so
// the digest of kB ends at index 1.
TEST(ExtensionPolicyRecord, NormalisedFormIsSortedCanonical) {
  ExtensionPolicySnapshot s;
  s.allowed_extension_ids = {" " + std::string(32, 'B'), kA};
  s.manifest_pins = {{kB, std::string(64, 'c')}, {kA, kHex64}};
  s.profile_set_pins = {{"0F8FAD5BD9CB469FA16570867728950E", {kB, kA}}};
  auto out = normalize_extension_policy_rules(s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->allowed_extension_ids, (std::vector<std::string>{kA, kB}));
  EXPECT_EQ(out->manifest_pins[0].extension_id, kA);
  EXPECT_EQ(out->manifest_pins[1].manifest_sha256, std::string(64, 'C'));
  EXPECT_EQ(out->profile_set_pins[0].profile_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(out->profile_set_pins[0].extension_ids, (std::vector<std::string>{kA, kB}));
}

// A stored policy may use only the rules its format version knows: manifest pins from 2, content
// pins from 3, environment sets from 4. Rules that are not in normal form are refused, not
// repaired.
TEST(ExtensionPolicyRecord, StoredCheckTable) {
  // A fixed clock makes the boundary cases exact: 00:05:00Z, five minutes ahead, passes, while
  // 08:05:00.000000001+08:00 is one nanosecond past the same instant and fails.
  const auto now = *parse_rfc3339("2026-01-01T00:00:00Z");
  struct Case {
    std::uint8_t version;
    std::function<void(ExtensionPolicy&)> change;
    std::string message;
  };
  std::vector<Case> cases = {
      {0, [](auto&) {}, "扩展策略版本不受支持"},
      {5, [](auto&) {}, "扩展策略版本不受支持"},
      {1, [](auto&) {}, ""},
      {1, [](auto& p) { p.rules.require_trusted_source = true; }, "旧版扩展策略不能包含 v2 来源与完整性规则"},
      {1, [](auto& p) { p.rules.require_profile_set_pin = true; }, "旧版扩展策略不能包含 v2 来源与完整性规则"},
      {2, [](auto& p) { p.rules.manifest_pins = {{kA, kHex64}}; }, ""},
      {2, [](auto& p) { p.rules.require_content_pin = true; }, "v2 扩展策略不能包含 v3 全树完整性规则"},
      {3, [](auto& p) { p.rules.content_pins = {{kA, kHex64}}; }, ""},
      {3, [](auto& p) { p.rules.require_profile_set_pin = true; }, "v3 扩展策略不能包含 v4 环境集合规则"},
      {4, [](auto& p) { p.rules.mode = "audit"; }, "扩展策略模式必须是 monitor 或 enforce"},
      {4, [](auto& p) { p.rules.allowed_extension_ids = {kB, kA}; }, "扩展策略白名单、清单钉住、全树钉住或环境集合钉住未规范化"},
      {4, [](auto& p) { p.rules.manifest_pins = {{kA, std::string(64, 'a')}}; }, "扩展策略白名单、清单钉住、全树钉住或环境集合钉住未规范化"},
      {4, [](auto& p) { p.updated_at = "yesterday"; }, "扩展策略更新时间无效"},
      {4, [](auto& p) { p.updated_at = "2026-01-01T00:05:00Z"; }, ""},
      {4, [](auto& p) { p.updated_at = "2026-01-01T08:05:00.000000001+08:00"; }, "扩展策略更新时间异常"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ExtensionPolicy p;
    p.format_version = cases[i].version;
    // Already sorted, so a case fails only through its own version or change.
    p.rules.allowed_extension_ids = {kA, kB};
    cases[i].change(p);
    auto st = check_stored_extension_policy(p, now);
    // A case that wrongly passes compares as an empty string, so the mismatch is reported by index
    // and the later cases still run.
    if (cases[i].message.empty())
      EXPECT_TRUE(st) << i << ": " << st.error();
    else
      EXPECT_EQ(st ? std::string() : st.error(), cases[i].message) << i;
  }
}

// Only version, mode and allowed list are needed; the other eight members may be absent and then
// read as their defaults.
TEST(ExtensionPolicyRecord, ReaderRefusesWhatIsNotExactlyThePolicy) {
  const std::string good = R"({"formatVersion":4,"mode":"monitor","allowedExtensionIds":[]})";
  auto read = parse_extension_policy(good);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, default_extension_policy());
  // Each text departs from the good one in one way. The version 256 does not fit the eight-bit
  // field, 4.0 is refused although its value is whole, and a pin must carry its digest as well as
  // its id.
  for (const std::string& bad : std::vector<std::string>{
           std::string("\xEF\xBB\xBF") + good,
           good + "x",
           std::string(R"({"formatVersion":4,"formatVersion":4,"mode":"monitor","allowedExtensionIds":[]})"),
           std::string(R"({"formatVersion":4,"mode":"monitor","allowedExtensionIds":[],"extra":1})"),
           std::string(R"({"formatVersion":256,"mode":"monitor","allowedExtensionIds":[]})"),
           std::string(R"({"formatVersion":4.0,"mode":"monitor","allowedExtensionIds":[]})"),
           std::string(R"({"mode":"monitor","allowedExtensionIds":[]})"),
           std::string(R"({"formatVersion":4,"mode":"monitor","allowedExtensionIds":{}})"),
           std::string(R"({"formatVersion":4,"mode":"monitor","allowedExtensionIds":[],"manifestPins":[{"extensionId":"x"}]})"),
           std::string(R"([4,"monitor",[]])"),
       })
    EXPECT_FALSE(parse_extension_policy(bad)) << bad;
}

TEST(ExtensionPolicyRecord, DigestMatchesAnIndependentHashOfTheCompactSnapshot) {
  ExtensionPolicySnapshot s;
  s.mode = "enforce";
  s.allowed_extension_ids = {kA, kB};
  s.require_manifest_pin = true;
  s.manifest_pins = {{kA, kHex64}};
  // The set pin counts in the digest although its require flag is off, since the snapshot is
  // hashed as written.
  s.profile_set_pins = {{"0f8fad5b-d9cb-469f-a165-70867728950e", {kB}}};
  auto digest = extension_policy_rules_digest(s);
  ASSERT_TRUE(digest);
  // The separators remove Python's default spaces and the dictionary keeps insertion order, so its
  // keys must follow the record's order. The script sits in single quotes for the shell and must
  // contain none itself.
  std::string script =
      "python3 -c 'import hashlib,json,sys;s={\"mode\":\"enforce\",\"allowedExtensionIds\":[\"" + kA + "\",\"" + kB +
      "\"],\"requireTrustedSource\":False,\"requireManifestPin\":True,\"manifestPins\":[{\"extensionId\":\"" + kA +
      "\",\"manifestSha256\":\"" + kHex64 +
      "\"}],\"requireContentPin\":False,\"contentPins\":[],\"requireProfileSetPin\":False,\"profileSetPins\":[{"
      "\"profileId\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"extensionIds\":[\"" + kB +
      "\"]}]};sys.stdout.write(hashlib.sha256(json.dumps(s,separators=(\",\",\":\")).encode()).hexdigest().upper())'";
  // popen starts a shell, so it succeeds even where python3 is absent; the output is then empty
  // and the final comparison fails.
  FILE* pipe = popen(script.c_str(), "r");
  ASSERT_TRUE(pipe);
  char buf[128] = {};
  std::size_t n = fread(buf, 1, sizeof buf - 1, pipe);
  pclose(pipe);
  EXPECT_EQ(std::string(buf, n), *digest);
}

}  // namespace
}  // namespace dovevid::extension_policy

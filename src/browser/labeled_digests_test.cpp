/*
 * Pins the digests and address texts from three sides. Fixed hex values catch a change in framing
 * or normalisation, pairs of inputs show which spellings must share a digest and which must not,
 * and a table sends address texts through parsing and back. The tests keep no state between them.
 */
#include "browser/labeled_digests.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace dovevid::browser {
namespace {

// Fixed values, computed independently of this code, so that a change of framing or normalisation shows.
TEST(SubjectDigests, MatchFixedValues) {
  EXPECT_EQ(data_directory_digest("/home/u/.local/share/Dovevid/Profiles/A"),
            "C321DD297052F18B4D2381181B19C015C5CCBA13046F72A6670355EF0CFC3115");
  // Upper case and outer spaces are in the input on purpose, so the fixed value covers the
  // normalisation as well as the hash.
  EXPECT_EQ(proxy_route_digest("HTTP", " Gateway-A ", 8080, true),
            "F84E002CF0DA541B71402773E19D0024011620F961F99EF148103F8AB5828156");
  EXPECT_EQ(proxy_route_digest("none", "", std::nullopt, false),
            "8FEC96D8C099927A40C21E38E98B49363B367E6C310DD86AFAA772BBA7D09251");
  // The ideographic space and the tab are both trimmed, so the text hashed is "abc-1".
  EXPECT_EQ(managed_proxy_id_digest("\u3000 ABC-1\t"),
            "5CE97E22577144CE6C24630D636426E60026852980B75350DFF0E03E3AD55D79");
  // The hash covers the canonical text "2001:db8::1:0:0:1", not the spelling given here.
  EXPECT_EQ(confirmed_proxy_exit_digest(*parse_ip_address("2001:DB8:0:0:1:0:0:1")),
            "08EEE9F2C3B11DE4E0669187BBB45B7F83192A2B2B71767120DF8F51A8BF69FF");
  EXPECT_EQ(confirmed_proxy_exit_digest(*parse_ip_address("203.0.113.20")),
            "B26793575C40C731A4012F0045C2EAD65303F7CEAC281C1B4D64AC7365035E21");
}

TEST(SubjectDigests, DataDirectoryTextIsTakenAsItIs) {
  const std::string base = data_directory_digest("/data/Profiles/A");
  // Linux names are case-sensitive and have one separator: every other spelling is another folder text.
  for (const char* other : {"/data/profiles/a", "/data/Profiles/A/", "/data/./Profiles/A", "\\data\\Profiles\\A"})
    EXPECT_NE(data_directory_digest(other), base) << other;
  // Bytes that are not UTF-8 are digested as U+FFFD.
  EXPECT_EQ(data_directory_digest("/data/\xFF"), data_directory_digest("/data/\xEF\xBF\xBD"));
}

TEST(SubjectDigests, ProxyRouteNormalisesOnlyWhatItShould) {
  struct Route {
    const char* mode;
    const char* host;
    std::optional<std::uint16_t> port;
    bool authenticated;
  };
  struct Case {
    Route a, b;
    bool equal;
  };
  // Mode "none" drops host and port but still counts the authenticated flag, hence the unequal
  // second row. Lower-casing is ASCII only: G folds to g, while É and é stay different. In the
  // last row host and port would both join to "a12", so only the framing between parts keeps the
  // digests apart.
  const Case cases[] = {
      {{"NONE", "192.0.2.10", 8080, false}, {"none", "", std::nullopt, false}, true},
      {{"NONE", "192.0.2.10", 8080, true}, {"none", "", std::nullopt, false}, false},
      {{"HTTP", " Gateway-A ", 1080, false}, {"http", "gateway-a", 1080, false}, true},
      {{"socks5", "\u00A0gw\u2003", 1, false}, {"socks5", "gw", 1, false}, true},
      {{" http", "gw", 1, false}, {"http", "gw", 1, false}, false},
      {{"http", "gw", 0, false}, {"http", "gw", std::nullopt, false}, false},
      {{"http", "GÉ", 1, false}, {"http", "gÉ", 1, false}, true},
      {{"http", "GÉ", 1, false}, {"http", "gé", 1, false}, false},
      {{"http", "a", 12, false}, {"http", "a1", 2, false}, false},
  };
  for (const auto& c : cases) {
    auto da = proxy_route_digest(c.a.mode, c.a.host, c.a.port, c.a.authenticated);
    auto db = proxy_route_digest(c.b.mode, c.b.host, c.b.port, c.b.authenticated);
    // Comparing the equality itself with the expected flag lets one loop check both matching and
    // differing pairs.
    EXPECT_EQ(da == db, c.equal) << c.a.mode << "|" << c.a.host << " vs " << c.b.mode << "|" << c.b.host;
  }
  EXPECT_EQ(managed_proxy_id_digest(" Proxy-7 "), managed_proxy_id_digest("proxy-7"));
  // Only outer whitespace is removed; an inner space stays part of the id.
  EXPECT_NE(managed_proxy_id_digest("proxy-7"), managed_proxy_id_digest("proxy 7"));
}

TEST(IpAddresses, AreWrittenInTheirStandardForm) {
  struct Case {
    const char* input;
    const char* text;  // nullptr: not an address
  };
  const Case cases[] = {
      {"203.0.113.20", "203.0.113.20"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:DB8::1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0db8:0000:0001:0001:0001:0001:0001", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},                            // the longest run
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"0:0:0:0:0:FFFF:C000:0201", "::ffff:192.0.2.1"},
      {"::1.2.3.4", "::102:304"},  // the old compatible form is not IPv4-mapped
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"256.1.1.1", nullptr},
      {" 1.2.3.4", nullptr},
      {"fe80::1%eth0", nullptr},
      {"[::1]", nullptr},
      {"", nullptr},
      {"gateway-a", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ip_address(c.input);
    if (!c.text) {
      EXPECT_FALSE(parsed) << c.input;
      // A rejected input has no parsed value to dereference below.
      continue;
    }
    ASSERT_TRUE(parsed) << c.input;
    EXPECT_EQ(ip_address_text(*parsed), c.text) << c.input;
  }
  // The length 8 takes in the NUL after the seven characters; without the check for it, the C
  // string would end early and parse as 1.2.3.4.
  EXPECT_FALSE(parse_ip_address(std::string_view("1.2.3.4\0", 8)));
  EXPECT_EQ(confirmed_proxy_exit_digest(*parse_ip_address("2001:db8:0:0:1:0:0:1")),
            confirmed_proxy_exit_digest(*parse_ip_address("2001:DB8::1:0:0:1")));
  // The mapped form keeps its "::ffff:" prefix in the hashed text, so it is a different exit from
  // the plain IPv4 address.
  EXPECT_NE(confirmed_proxy_exit_digest(*parse_ip_address("192.0.2.1")),
            confirmed_proxy_exit_digest(*parse_ip_address("::ffff:192.0.2.1")));
}

}  // namespace
}  // namespace dovevid::browser

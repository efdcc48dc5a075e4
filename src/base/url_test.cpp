#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/url.hpp"
#include "support/test_env.hpp"

using namespace dovevid;

namespace {

// What Node's own URL class makes of each input: the serialisation, or null when it refuses it (or when
// the scheme is not http or https).
std::vector<Json> node_answers(const std::vector<std::string>& inputs, const std::filesystem::path& dir) {
  const auto in = dir / "inputs.json";
  std::ofstream(in) << Json(inputs).dump();
  const auto script = dir / "urls.js";
  std::ofstream(script) << R"(
const inputs = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((s) => {
  try {
    const u = new URL(s);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
  } catch (e) {
    return null;
  }
});
process.stdout.write(JSON.stringify(out));
)";
  std::string command = "node '" + script.string() + "' '" + in.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
  ::pclose(pipe);
  Json answers = Json::parse(text, nullptr, false);
  if (!answers.is_array()) return {};
  return std::vector<Json>(answers.begin(), answers.end());
}

}  // namespace

TEST(WebUrl, AgreesWithNode) {
  dovevid::testing::TempHome home;
  const std::vector<std::string> inputs = {
      "http://example.com", "HTTP://EXAMPLE.COM/Path", "https://Example.COM:443/", "http://a.test:80/x",
      "http://a.test:443/", "https://a.test:80", "http://a.test:/", "http://a.test:0/", "http://a.test:65535",
      "http://a.test:65536", "http://a.test:8a", "http://[::1]/", "http://[0:0:0:0:0:0:0:1]:8080/",
      "http://[::FFFF:192.168.0.1]/", "http://[1:2:0:0:3:0:0:0]/", "http://[1:0:0:2:0:0:0:3]/", "http://[::1",
      "http://[1::2::3]/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[fe80::1%25eth0]/", "http://0x7f.1/",
      "http://127.1/", "http://0177.0.0.1/", "http://1.2.3.4.5/", "http://999.1.1.1/", "http://4294967295/",
      "http://4294967296/", "http://1.2.3.4./", "http://a.1/", "http://1.a/", "https://EXAMPLE.com/a/../b",
      "http://a.test/a/./b/%2e/c/%2E%2e/d", "http://a.test\\x\\y", "http://a.test/..", "http://a.test/a/..",
      "http://例子.测试/", "http://xn--fsqu00a.xn--0zwm56d/", "http://xn--abc/", "http://a b/", "http://a%20b/",
      "http://%41.com/", "http://a.test/%zz", "http://a.test/ä?ü#ö", "http://user:pass@a.test/",
      "http://@a.test/", "http://:@a.test/", "http://user@/", "http://a@b@c.test/", "http:a.test", "http:/a.test",
      "http:////a.test", "http://a.test/?a'b\"c<d>", "http://a.test/#a`b c", "http://a.test/{}^|`",
      "HTTPS://A.TEST./", "http://a..b/", "http://-a.test/", "http://a_b.test/", "http://ß.de/", "http://Ⓐ.test/",
      "http://a.test/\x7f", "http://a<b/", "http://a^b/", "http://a|b/", "http://a.test?x#y", "http://a.test#",
      "http://a.test/?", " http://a.test/ ", "http://a.te\tst/", "http://", "http://?", "ftp://a.test/",
      "http://%zz/", "http://a.test:80@b.test/"};
  auto expected = node_answers(inputs, home.root());
  ASSERT_EQ(expected.size(), inputs.size()) << "node did not answer";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = parse_web_url(inputs[i]);
    Json got = ours ? Json(ours->href) : Json(nullptr);
    EXPECT_EQ(got, expected[i]) << inputs[i];
  }
}

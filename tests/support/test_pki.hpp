#pragma once
// The certificates of the loopback TLS servers in tests: a test CA of its own (DIR/ca.pem, DIR/ca.key) and a
// server certificate it issued for `subject_alt_name` (DIR/server.pem, DIR/server.key), made with the openssl
// command-line tool. Tests trust the CA through SSL_CERT_FILE.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace dovevid::testing {

// subject_alt_name as openssl writes it: "IP:127.0.0.1,DNS:proxy.test". True when every file was made.
inline bool make_test_pki(const std::filesystem::path& dir, std::string_view subject_alt_name) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string d = "'" + dir.string() + "'";
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  const std::string script =
      "cd " + d + " && openssl req -x509 " + key + " -keyout ca.key -out ca.pem -days 2 -subj /CN=dovevid-test-ca "
      ">/dev/null 2>&1 && openssl req " + key + " -keyout server.key -out server.csr -subj /CN=127.0.0.1 "
      ">/dev/null 2>&1 && printf 'subjectAltName=" + std::string(subject_alt_name) + "\\n' > ext && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext >/dev/null 2>&1";
  return std::system(script.c_str()) == 0;
}

}  // namespace dovevid::testing

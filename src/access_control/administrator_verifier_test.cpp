/*
 * Checks the passphrase rules, the deriving and checking of Argon2id verifiers, and their storage.
 * The first tests work on strings alone: a passphrase goes through derive, the PHC text it yields
 * is taken apart by the parser, and verify is tried with right and wrong input. The tests on the
 * fixture use the real credential store, where a single entry is shared by them all, so each test
 * starts and ends by removing it. Those tests cannot run in parallel against one store.
 */
#include "access_control/administrator_verifier.hpp"

#include <sodium.h>

#include "access_control/test_fixture.hpp"
#include "platform/credentials.hpp"

namespace dovevid::access_control {
namespace {

using testing::AccessControlTest;

// Joins n copies of unit, which may be a multi-byte character, so n counts characters and not
// bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(AdministratorPassphrase, Rules) {
  struct Case {
    std::string passphrase;
    bool accepted;
  };
  // The limits count characters, not bytes: 128 times "管" is 384 bytes of UTF-8 and still passes.
  // A space is refused only at the ends, and the byte 0xFF, which cannot occur in UTF-8, is
  // refused too.
  const Case cases[] = {
      {"123456789", false},
      {"1234567890", true},
      {repeat("a", 128), true},
      {repeat("a", 129), false},
      {repeat("管", 10), true},
      {repeat("管", 128), true},
      {repeat("管", 129), false},
      {" 1234567890", false},
      {"1234567890 ", false},
      {"1234567890\xE3\x80\x80", false},  // ideographic space at the end
      {"12345\t67890", false},
      {"12345\xC2\x85" "67890", false},  // a C1 control
      {"12345 67890", true},
      {"12345\xFF" "67890", false},
  };
  const std::string rules = "管理员口令必须为 10—128 个字符，且不能包含首尾空白或控制字符";
  for (const auto& c : cases) {
    auto checked = check_administrator_passphrase(c.passphrase);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.passphrase;
    if (!c.accepted) {
      // Deriving applies the rules itself, so a caller that skips the check still gets no verifier
      // for a refused passphrase.
      auto derived = derive_administrator_verifier(c.passphrase);
      ASSERT_FALSE(derived);
      EXPECT_EQ(derived.error(), rules);
    }
  }
}

TEST(AdministratorVerifier, DerivedVerifierHasTheFixedCostsAndChecksThePassphrase) {
  auto verifier = derive_administrator_verifier("correct horse battery");
  ASSERT_TRUE(verifier) << verifier.error();
  EXPECT_TRUE(verifier->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *verifier;
  auto phc = parse_phc_argon2(*verifier);
  ASSERT_TRUE(phc);
  EXPECT_EQ(phc->salt.size(), 16u);
  EXPECT_EQ(phc->hash.size(), 32u);
  // The salt is the bytes of a random version-4 UUID.
  EXPECT_EQ(static_cast<unsigned char>(phc->salt[6]) >> 4, 4);
  // The top two bits of byte 8 are the UUID variant, binary 10, which masks to 0x80.
  EXPECT_EQ(static_cast<unsigned char>(phc->salt[8]) & 0xC0, 0x80);
  // Unpadded Base64 turns the 16 salt bytes into 22 characters and the 32 hash bytes into 43, with
  // one "$" between them. With the prefix of 31 that makes 97, far below kVerifierMaxBytes.
  EXPECT_EQ(verifier->size(), std::string("$argon2id$v=19$m=19456,t=2,p=1$").size() + 22 + 1 + 43);

  EXPECT_TRUE(verify_administrator_passphrase("correct horse battery", *verifier));
  // A trailing space makes a different passphrase: verify must not trim its input.
  EXPECT_FALSE(verify_administrator_passphrase("correct horse battery ", *verifier));
  EXPECT_FALSE(verify_administrator_passphrase("", *verifier));
  auto again = derive_administrator_verifier("correct horse battery");
  ASSERT_TRUE(again);
  // Each derivation draws a new salt, so equal passphrases give different verifiers and two
  // verifiers cannot be compared to see whether the passphrase is the same.
  EXPECT_NE(*again, *verifier);
}

TEST(AdministratorVerifier, VerifiesWithTheCostsRecordedInTheVerifier) {
  ASSERT_GE(sodium_init(), 0);
  char text[crypto_pwhash_STRBYTES];
  const std::string passphrase = "another passphrase";
  // libsodium takes the memory limit in bytes, while the PHC string records KiB: 8192 * 1024
  // becomes m=8192. Both costs are below the fixed ones, so verify succeeds only if it reads them
  // from the string.
  ASSERT_EQ(crypto_pwhash_str_alg(text, passphrase.data(), passphrase.size(), 1, 8192 * 1024,
                                  crypto_pwhash_ALG_ARGON2ID13),
            0);
  EXPECT_TRUE(std::string_view(text).starts_with("$argon2id$v=19$m=8192,t=1,p=1$")) << text;
  EXPECT_TRUE(verify_administrator_passphrase(passphrase, text));
  EXPECT_FALSE(verify_administrator_passphrase("wrong passphrase", text));
}

TEST(AdministratorVerifier, MalformedVerifiersNeitherParseNorVerify) {
  auto good = derive_administrator_verifier("1234567890");
  ASSERT_TRUE(good);
  // These are 66 characters: 22 of salt, "$" and 43 of hash. The last two cases cut here, one
  // keeping only the salt, the other leaving it empty. The rest spoil one thing each, such as a
  // missing version, a leading zero, swapped costs or Base64 padding.
  const std::string salt_and_hash = good->substr(std::string("$argon2id$v=19$m=19456,t=2,p=1$").size());
  const std::string cases[] = {
      "",
      "$argon2id$",
      "argon2id$v=19$m=19456,t=2,p=1$" + salt_and_hash,
      "$argon2x$v=19$m=19456,t=2,p=1$" + salt_and_hash,
      "$argon2id$m=19456,t=2,p=1$" + salt_and_hash,
      "$argon2id$v=19$m=019456,t=2,p=1$" + salt_and_hash,
      "$argon2id$v=19$t=2,m=19456,p=1$" + salt_and_hash,
      "$argon2id$v=19$m=99999999999,t=2,p=1$" + salt_and_hash,
      "$argon2id$v=19$m=19456,t=2,p=1$" + salt_and_hash + "=",
      "$argon2id$v=19$m=19456,t=2,p=1$" + salt_and_hash + "$",
      "$argon2id$v=19$m=19456,t=2,p=1$" + salt_and_hash.substr(0, 22),
      "$argon2id$v=19$m=19456,t=2,p=1$$" + salt_and_hash.substr(23),
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(parse_phc_argon2(text)) << text;
    EXPECT_FALSE(verify_administrator_passphrase("1234567890", text)) << text;
  }
  // Parseable, but with costs no verifier of ours would carry: refused rather than run.
  EXPECT_TRUE(parse_phc_argon2("$argon2id$v=19$m=4000000,t=2,p=1$" + salt_and_hash));
  EXPECT_FALSE(verify_administrator_passphrase("1234567890", "$argon2id$v=19$m=4000000,t=2,p=1$" + salt_and_hash));
}

// Needs a working keyring, and keeps the entry opened in SetUp for the body and for the cleanup.
class AdministratorVerifierStore : public AccessControlTest {
 protected:
  void SetUp() override {
    DOVEVID_REQUIRE_KEYRING();
    AccessControlTest::SetUp();
    entry_ = *open_administrator_verifier_entry();
    ASSERT_TRUE(remove_administrator_verifier(entry_));
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp ended early, so the store is touched only if there
    // is a session bus.
    if (testing::have_session_bus()) (void)remove_administrator_verifier(entry_);
    AccessControlTest::TearDown();
  }
  AdministratorVerifierEntry entry_;
};

TEST_F(AdministratorVerifierStore, StoredReadAndRemovedInTheKeyring) {
  EXPECT_EQ(entry_.service, "com.dovevid.desktop.access-control");
  EXPECT_EQ(entry_.account, "administrator-verifier");  // no cloud account is selected

  auto none = read_administrator_verifier();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  auto verifier = derive_administrator_verifier("keyring passphrase");
  ASSERT_TRUE(verifier);
  ASSERT_TRUE(write_administrator_verifier(entry_, *verifier));
  // Reads the entry past the module's own functions, to see exactly what was stored.
  auto raw = platform::read_credential(entry_.service, entry_.account);
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(**raw, *verifier) << "only the verifier is stored";
  auto read = read_administrator_verifier();
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE(verify_administrator_passphrase("keyring passphrase", **read));

  auto removed = remove_administrator_verifier(entry_);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  // Removing an absent verifier is a success that reports false, so cleanup can be repeated
  // without harm.
  removed = remove_administrator_verifier(entry_);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(*read_administrator_verifier());
}

// A parseable verifier of exactly `size` bytes: the salt is stretched (all "A": zero bits, valid Base64).
std::string verifier_of_size(std::size_t size) {
  const std::string hash(43, 'A');
  for (std::string m : {"19456", "8192", "100000"}) {
    std::string prefix = "$argon2id$v=19$m=" + m + ",t=2,p=1$";
    // What is left after the prefix, the "$" and the hash. The subtraction is unsigned, so size
    // must be larger than those together.
    std::size_t salt = size - prefix.size() - 1 - hash.size();
    // Unpadded Base64 cannot have a length of 1 modulo 4. For size 512 the first prefix leaves
    // 437, which is 1 modulo 4, so the loop goes on to m=8192, whose shorter prefix leaves 438.
    // For 513 the first prefix already leaves 438.
    if (salt % 4 != 1) return prefix + std::string(salt, 'A') + "$" + hash;
  }
  return {};
}

TEST_F(AdministratorVerifierStore, MalformedStoredVerifierIsReported) {
  // 512 is kVerifierMaxBytes and still allowed; 513 is the first refused size. Both parse, so only
  // the length can make the difference.
  const std::string longest = verifier_of_size(512);
  ASSERT_EQ(longest.size(), 512u);
  ASSERT_TRUE(parse_phc_argon2(longest));
  ASSERT_TRUE(write_administrator_verifier(entry_, longest));
  EXPECT_TRUE(read_administrator_verifier());

  const std::string too_long = verifier_of_size(513);
  ASSERT_EQ(too_long.size(), 513u);
  ASSERT_TRUE(parse_phc_argon2(too_long));
  for (const std::string& text : {too_long, std::string("not a verifier")}) {
    // Writing accepts the bad text; the format is checked on reading, which reports an error
    // rather than "no verifier".
    ASSERT_TRUE(write_administrator_verifier(entry_, text));
    auto read = read_administrator_verifier();
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), "管理员凭据格式无效");
  }
}

}  // namespace
}  // namespace dovevid::access_control

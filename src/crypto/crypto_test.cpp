/*
 * Exercises the crypto module through its public functions: secret buffers, password rules,
 * Argon2id, chunk sealing and sealed boxes. The Argon2id test compares a derived key with a direct
 * call to libargon2, while the chunk and box tests make one good round trip and then alter an
 * input to see the opening refused. Two small helpers supply byte views of strings and keys made
 * of one repeated character. Each test builds its own data, so none depends on another having run
 * first.
 */
#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "crypto/chunk_cipher.hpp"
#include "crypto/password.hpp"
#include "crypto/sealed_box.hpp"
#include "crypto/secret_buffer.hpp"

namespace dovevid::crypto {
namespace {

// The span borrows the text's memory, so the text must outlive it; the tests pass named strings,
// not temporaries.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(SecretBufferTest, NeverGrowsAndHandsItsMemoryOverOnMove) {
  SecretText text(8);
  ASSERT_TRUE(text.valid());
  EXPECT_TRUE(text.append("abcd"));
  EXPECT_TRUE(text.append('e'));
  // An append is all or nothing: 5 of the 8 bytes are used and three of these four would still
  // fit, yet the view below is unchanged.
  EXPECT_FALSE(text.append("fghi"));  // would need 9 bytes of room
  EXPECT_EQ(text.view(), "abcde");
  EXPECT_STREQ(text.c_str(), "abcde");
  // Taken before the move, because the source's pointer is null afterwards.
  const std::uint8_t* memory = text.data();
  SecretText moved(std::move(text));
  // No copy was made: the same memory, and the source holds nothing.
  EXPECT_EQ(moved.data(), memory);
  // Reading the moved-from buffer is deliberate: the move sets its pointer to null and its size to
  // 0, and c_str() then falls back to an empty literal instead of returning null.
  EXPECT_FALSE(text.valid());
  EXPECT_TRUE(text.view().empty());
  EXPECT_STREQ(text.c_str(), "");
  moved.wipe();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.capacity(), 8u);
  // The loop includes the index equal to the capacity, nine bytes in all, so that the terminator's
  // byte beyond the capacity is checked too.
  for (std::size_t i = 0; i <= moved.capacity(); ++i) EXPECT_EQ(moved.data()[i], 0) << i;
  // wipe() keeps the allocation and sets the size to 0, so the full 8 bytes fit again.
  EXPECT_TRUE(moved.append("12345678"));
  EXPECT_EQ(moved, std::string_view("12345678"));
}

TEST(SecretBufferTest, AssignmentReleasesWhatItHeld) {
  SecretText a(std::string_view("first secret"));
  SecretText b(std::string_view("second"));
  // The target already owns memory, which the assignment has to free before it takes over the
  // source's. The 12-byte result is longer than the 6 bytes the target had, so the capacity must
  // come across with the pointer.
  b = std::move(a);
  EXPECT_EQ(b.view(), "first secret");
  EXPECT_FALSE(a.valid());
  // Empty text still allocates the terminator's byte, so a buffer can be valid and empty at once.
  SecretText empty(std::string_view(""));
  EXPECT_TRUE(empty.valid());
  EXPECT_TRUE(empty.empty());
}

TEST(PasswordRuleTest, EachFaultInItsOrder) {
  // The two rules differ so that one password can pass here and fail there: this one sets no upper
  // limit in characters, only 256 bytes, and the strict one sets no limit in bytes.
  const PasswordRule line{.min_characters = 12, .max_bytes = 256, .refused_controls = PasswordControls::LineBreaks};
  const PasswordRule strict{.min_characters = 10,
                            .max_characters = 128,
                            .refused_controls = PasswordControls::All,
                            .refuse_surrounding_white_space = true};
  struct Case {
    std::string password;
    PasswordFault line, strict;
  };
  // The cases sit on the limits. 10 characters are too few for the first rule and just enough for
  // the strict one; 129 pass the first (129 of 256 bytes) and exceed the strict 128. Malformed
  // UTF-8 has no character count and so reports Length. The string with a NUL gives its length,
  // 15, because the literal would otherwise end at the NUL.
  const std::vector<Case> cases = {
      {"correct horse battery", PasswordFault::None, PasswordFault::None},
      {"密码密码密码密码密码密码", PasswordFault::None, PasswordFault::None},  // 12 characters, 36 bytes
      {"short pass", PasswordFault::Length, PasswordFault::None},          // 10 characters
      {"nine char", PasswordFault::Length, PasswordFault::Length},
      {std::string(257, 'a'), PasswordFault::Length, PasswordFault::Length},
      {std::string(128, 'a'), PasswordFault::None, PasswordFault::None},
      {std::string(129, 'a'), PasswordFault::None, PasswordFault::Length},
      {"tab\tinside pass", PasswordFault::None, PasswordFault::Control},
      {"line\nbreak inside", PasswordFault::Control, PasswordFault::Control},
      {std::string("nul\0inside pass", 15), PasswordFault::Control, PasswordFault::Control},
      {"bad utf8 \xff\xfe here", PasswordFault::Length, PasswordFault::Length},
      {" leading space pass", PasswordFault::None, PasswordFault::SurroundingWhiteSpace},
      {"trailing nbsp pass\xc2\xa0", PasswordFault::None, PasswordFault::SurroundingWhiteSpace},
      {"c1 control \xc2\x85 pass", PasswordFault::None, PasswordFault::Control},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_password(c.password, line), c.line) << c.password;
    EXPECT_EQ(check_password(c.password, strict), c.strict) << c.password;
  }
}

TEST(Argon2idTest, BothLibrariesComputeTheSameFunction) {
  const std::string password = "correct horse battery staple";
  const std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // A 16-byte salt with one lane selects the libsodium branch of derive_argon2id, so the direct
  // libargon2 call below is an independent reference.
  const Argon2idParameters p{.memory_kib = 256, .iterations = 2, .lanes = 1};
  auto through_sodium = derive_argon2id(password, salt, p, 32);
  ASSERT_TRUE(through_sodium) << through_sodium.error();
  std::array<std::uint8_t, 32> reference{};
  ASSERT_EQ(argon2id_hash_raw(2, 256, 1, password.data(), password.size(), salt.data(), salt.size(), reference.data(),
                              reference.size()),
            ARGON2_OK);
  EXPECT_EQ(through_sodium->view(), std::string_view(reinterpret_cast<const char*>(reference.data()), 32));
  // A longer salt and more lanes go through libargon2 and give other keys.
  std::array<std::uint8_t, 32> long_salt{};
  // 32 bytes instead of 16: the salt's length alone sends this call to libargon2, still with one
  // lane.
  long_salt.fill(7);
  auto longer = derive_argon2id(password, long_salt, p, 32);
  ASSERT_TRUE(longer) << longer.error();
  EXPECT_NE(longer->view(), through_sodium->view());
  // Here the lane count alone changes the branch. Argon2 takes the number of lanes into its hash,
  // so the key must differ although password, salt and costs are the same.
  auto lanes = derive_argon2id(password, salt, {.memory_kib = 256, .iterations = 2, .lanes = 2}, 32);
  ASSERT_TRUE(lanes) << lanes.error();
  EXPECT_NE(lanes->view(), through_sodium->view());
}

TEST(Argon2idTest, ParametersTheLibrariesRefuseAreMessages) {
  const std::array<std::uint8_t, 16> salt{};
  const std::array<std::uint8_t, 4> short_salt{};
  // The three refusals arise in different places: zero iterations in libsodium, the 4-byte salt in
  // libargon2, and the output length of 0 in derive_argon2id itself before either library is
  // called.
  EXPECT_FALSE(derive_argon2id("password", salt, {.memory_kib = 256, .iterations = 0, .lanes = 1}, 32));
  EXPECT_FALSE(derive_argon2id("password", short_salt, {.memory_kib = 256, .iterations = 2, .lanes = 1}, 32));
  EXPECT_FALSE(derive_argon2id("password", salt, {.memory_kib = 256, .iterations = 2, .lanes = 1}, 0));
}

TEST(Argon2idTest, PhcStringsVerify) {
  // The next call goes straight to libsodium, so the test starts the library itself and does not
  // count on an earlier test.
  ASSERT_TRUE(ensure_sodium());
  char phc[crypto_pwhash_STRBYTES];
  // 23 is the phrase's length in bytes. libsodium takes the memory cost in bytes, so 256 * 1024
  // here is what a PHC string writes as m=256.
  ASSERT_EQ(crypto_pwhash_str_alg(phc, "an administrator phrase", 23, 2, 256 * 1024, crypto_pwhash_ALG_ARGON2ID13), 0);
  EXPECT_TRUE(verify_argon2_phc("an administrator phrase", phc));
  EXPECT_FALSE(verify_argon2_phc("an administrator phrasE", phc));
  // A malformed or empty string gives the same false as a wrong password, with no separate error.
  EXPECT_FALSE(verify_argon2_phc("an administrator phrase", "$argon2id$v=19$m=256,t=2,p=1$garbage"));
  EXPECT_FALSE(verify_argon2_phc("an administrator phrase", ""));
}

// The temporary string lives until the end of the full expression, long enough for the buffer to
// copy its bytes.
SecretBuffer test_key(char fill) { return SecretBuffer(std::string_view(std::string(kChunkKeyBytes, fill))); }

TEST(ChunkCipherTest, AChunkOpensOnlyAtItsOwnPlace) {
  const std::array<std::uint8_t, kChunkNoncePrefixBytes> prefix{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  const std::array<std::uint8_t, kChunkNoncePrefixBytes> other_prefix{};
  const SecretBuffer key = test_key('k');
  const SecretBuffer other_key = test_key('q');
  const std::string header = R"({"format":1})";
  const std::string plaintext = "the bytes of chunk five";
  const auto length = static_cast<std::uint32_t>(plaintext.size());
  std::vector<std::uint8_t> sealed(plaintext.size() + kChunkTagBytes);
  ASSERT_TRUE(seal_chunk(key, prefix, header, 5, bytes_of(plaintext).data(), length, sealed.data()));

  // Filled with 0xAA so that the comparison passes only if open_chunk really wrote the plaintext.
  std::vector<std::uint8_t> opened(plaintext.size(), 0xAA);
  ASSERT_TRUE(open_chunk(key, prefix, header, 5, length, sealed.data(), opened.data()));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plaintext);

  std::vector<std::uint8_t> tampered = sealed;
  // Flips one bit inside the ciphertext: the plaintext is 23 bytes, so the tag starts at byte 23.
  tampered[3] ^= 1;
  // The reference members borrow the test's locals, which outlive the loop below.
  struct Case {
    const char* what;
    const SecretBuffer& key;
    const std::array<std::uint8_t, kChunkNoncePrefixBytes>& prefix;
    std::string header;
    std::uint64_t index;
    std::uint32_t length;
    const std::vector<std::uint8_t>& sealed;
  };
  // Each case changes one argument of the call that succeeded above, so a refusal can be traced to
  // that argument.
  for (const Case& c : {Case{"other index", key, prefix, header, 6, length, sealed},
                        Case{"other header", key, prefix, R"({"format":2})", 5, length, sealed},
                        Case{"cut short", key, prefix, header, 5, length - 1, sealed},
                        Case{"other stream", key, other_prefix, header, 5, length, sealed},
                        Case{"other key", other_key, prefix, header, 5, length, sealed},
                        Case{"altered byte", key, prefix, header, 5, length, tampered}}) {
    // Filled afresh for each case, so the zeros found below must come from the refused call.
    std::vector<std::uint8_t> out(plaintext.size(), 0xAA);
    EXPECT_FALSE(open_chunk(c.key, c.prefix, c.header, c.index, c.length, c.sealed.data(), out.data())) << c.what;
    // Only the length passed in is checked: in the cut-short case open_chunk is given 22 bytes,
    // and the 23rd is not its to write.
    for (std::size_t i = 0; i < c.length; ++i) EXPECT_EQ(out[i], 0) << c.what;
  }
  // A key of another size seals nothing.
  SecretBuffer short_key(std::string_view("short"));
  // Kept last because a refused seal zeroes the output, which the cases above still read.
  EXPECT_FALSE(seal_chunk(short_key, prefix, header, 0, bytes_of(plaintext).data(), length, sealed.data()));
}

TEST(SealedBoxTest, OnlyTheRecipientOpensAnUnalteredBox) {
  auto pair = generate_box_key_pair();
  auto other = generate_box_key_pair();
  ASSERT_TRUE(pair && other);
  // Deriving the public half again from the secret half shows that the generated pair belongs
  // together.
  EXPECT_EQ(box_public_key(pair->secret_key), pair->public_key);
  const std::string message = "a workspace key for the recipient";
  auto box = seal_box(bytes_of(message), pair->public_key);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->size(), message.size() + kSealedBoxOverheadBytes);
  auto opened = open_box(*box, pair->public_key, pair->secret_key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), message);
  EXPECT_FALSE(open_box(*box, other->public_key, other->secret_key));
  // A copy is altered, because the original box is needed again below.
  auto altered = *box;
  altered.back() ^= 0x80;
  EXPECT_FALSE(open_box(altered, pair->public_key, pair->secret_key));
  // 47 bytes are shorter than an empty message's box, so open_box must refuse before it subtracts
  // the overhead.
  EXPECT_FALSE(open_box(std::span(*box).first(kSealedBoxOverheadBytes - 1), pair->public_key, pair->secret_key));
  // Two boxes of one message differ: each has its own one-time sender key.
  EXPECT_NE(*seal_box(bytes_of(message), pair->public_key), *box);
}

}  // namespace
}  // namespace dovevid::crypto

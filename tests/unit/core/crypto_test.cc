/*
 * Tests the crypto helpers: SHA-256 digests against fixed vectors, hex encoding and its rejection
 * of bad input, and base64 in both standard and URL-safe alphabets, padded and unpadded. It also
 * checks random byte generation and version 4 UUID strings.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace velmdoc::core {
namespace {

TEST(CryptoTest, Sha256KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
}

TEST(CryptoTest, HexRoundTripAndErrors) {
  // The explicit length keeps the leading zero byte, which a C-string constructor would cut off.
  std::string bytes("\x00\x7f\x80\xff", 4);
  EXPECT_EQ(HexEncode(bytes), "007f80ff");
  EXPECT_EQ(HexDecode("007F80ff").value(), bytes);
  // Odd-length input and non-hex characters are both refused.
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(CryptoTest, Base64Rfc4648Vectors) {
  struct Case {
    std::string in, padded, raw;
  };
  // Each input maps to a padded and an unpadded URL-safe form, and decoding accepts either. For
  // example, the one byte "f" becomes "Zg" plus two '=' to reach four characters.
  const Case cases[] = {
      {"", "", ""},         {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"\xfb\xff", "-_8=", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padded);
    EXPECT_EQ(Base64URLEncode(c.in, true), c.padded);
    EXPECT_EQ(Base64URLEncode(c.in), c.raw);
    EXPECT_EQ(Base64URLDecode(c.padded).value(), c.in);
    EXPECT_EQ(Base64URLDecode(c.raw).value(), c.in);
  }
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64Decode("+/8=").value(), "\xfb\xff");
  EXPECT_FALSE(Base64URLDecode("+/8="));  // standard alphabet is not URL-safe
  // One base64 character carries only six bits, too few for a byte, so "Z" cannot decode.
  EXPECT_FALSE(Base64URLDecode("Z"));
}

TEST(CryptoTest, RandomBytesAndUUIDs) {
  EXPECT_EQ(RandomBytes(32).value().size(), 32u);
  // Two independent 16-byte draws are compared; an accidental match is vanishingly unlikely.
  EXPECT_NE(RandomBytes(16).value(), RandomBytes(16).value());
  // The pattern requires lower-case hex, version digit 4 and a variant digit of 8, 9, a or b.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUUIDv4();
    ASSERT_TRUE(std::regex_match(id, uuid)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace velmdoc::core

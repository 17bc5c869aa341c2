/*
 * Wraps OpenSSL for SHA-256 digests, constant-time comparison and random bytes, and implements hex
 * and Base64 coding by hand. Encode64 and Decode64 serve both Base64 alphabets: the caller chooses
 * padding on encode, and decode ignores it. Sha256Stream keeps an OpenSSL digest context across
 * Update calls until HexDigest finalises it. UUIDs take sixteen random bytes, set the version and
 * variant bits, and are formatted as hex groups.
 */
#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>

namespace velmdoc::core {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Four characters per three input bytes, rounded up, so 4 input bytes reserve 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form one 24-bit value cut into four 6-bit indices; "Man" becomes indices 19, 22,
    // 5 and 46.
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One leftover byte gives two characters and "=="; two give three characters and "=". A single
  // byte 0xFF yields indices 63 and 48.
  std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

Result<std::string> Decode64(std::string_view in, const char* alphabet) {
  std::array<int, 256> table;
  table.fill(-1);
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alphabet[k])] = k;
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // A length of 1 mod 4 leaves a final group of six bits, which is less than a byte, so it is
  // rejected.
  if (in.size() % 4 == 1) return Fail(Error(kErrInvalidArgument, "illegal base64 data"));
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return Fail(Error(kErrInvalidArgument, "illegal base64 data"));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Each character adds six bits, and a byte is emitted whenever eight are pending. Four
    // characters yield three bytes, and leftover low bits are never emitted.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first, so 0xAB gives "ab".
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0)
    return Fail(Error(kErrInvalidArgument, "encoding/hex: odd length hex string"));
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]);
    int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error(kErrInvalidArgument, "encoding/hex: invalid byte"));
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
             EVP_sha256(), nullptr);
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Equal lengths go to CRYPTO_memcmp, whose time depends only on the length. Two empty texts are
  // equal without a call.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Sha256Stream::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
};

Sha256Stream::Sha256Stream() : state_(new State) {
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}
Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(state_->ctx);
  delete state_;
}
void Sha256Stream::Update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}
std::string Sha256Stream::HexDigest() {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, reinterpret_cast<unsigned char*>(out.data()), &len);
  return HexEncode(out);
}

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Zero bytes needs no call and yields an empty text; RAND_bytes takes its count as an int.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(Error("crypto: random source failed"));
  }
  return out;
}

std::string Base64URLEncode(std::string_view bytes, bool pad) {
  return Encode64(bytes, kURLAlphabet, pad);
}
Result<std::string> Base64URLDecode(std::string_view text) { return Decode64(text, kURLAlphabet); }
std::string Base64Encode(std::string_view bytes) { return Encode64(bytes, kStdAlphabet, true); }
Result<std::string> Base64Decode(std::string_view text) { return Decode64(text, kStdAlphabet); }

std::string NewUUIDv4() {
  unsigned char b[16];
  // Only fails without a system random source; ids must never repeat, so stop rather than guess.
  if (RAND_bytes(b, sizeof b) != 1) std::abort();
  // Version 4 goes in the high nibble of byte 6, and variant bits 10 go in the top two bits of
  // byte 8, leaving 122 random bits.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex = HexEncode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
  // Dashes go after hex positions 8, 12, 16 and 20, giving the 8-4-4-4-12 groups.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace velmdoc::core

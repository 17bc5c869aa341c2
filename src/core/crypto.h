// Hex, SHA-256, cryptographic randomness, Base64 and UUIDs (OpenSSL underneath).
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace velmdoc::core {

std::string HexEncode(std::string_view bytes);  // lower case
Result<std::string> HexDecode(std::string_view hex);

std::string Sha256(std::string_view data);  // 32 raw bytes
std::string Sha256Hex(std::string_view data);

// Equality whose time does not depend on where the texts differ (only on their lengths).
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// SHA-256 of data that arrives in pieces (a download too large to hold).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::string_view data);
  std::string HexDigest();  // ends the stream

 private:
  struct State;
  State* state_;
};

// `n` bytes from the operating system's cryptographic source.
Result<std::string> RandomBytes(std::size_t n);

// RFC 4648 URL-safe alphabet; `pad` adds "=" padding.
std::string Base64URLEncode(std::string_view bytes, bool pad = false);
// Accepts the URL-safe alphabet with or without padding.
Result<std::string> Base64URLDecode(std::string_view text);
std::string Base64Encode(std::string_view bytes);  // standard alphabet, padded
Result<std::string> Base64Decode(std::string_view text);

// A random version-4 UUID in its 36-character lower-case form.
std::string NewUUIDv4();

}  // namespace velmdoc::core

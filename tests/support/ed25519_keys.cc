/*
 * Holds one ed25519 key, generated with OpenSSL when the object is built, behind a pointer so the
 * header needs no OpenSSL types. It gives out the public key in Base64 and raw signatures made
 * with that key.
 */
#include "support/ed25519_keys.h"

#include <openssl/evp.h>

#include "core/crypto.h"

namespace velmdoc::testing {

struct Ed25519Keys::Key {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free};
};

Ed25519Keys::Ed25519Keys() : key_(std::make_unique<Key>()) {}
Ed25519Keys::~Ed25519Keys() = default;

std::string Ed25519Keys::PublicKey() const {
  unsigned char raw[32];
  size_t n = sizeof raw;
  EVP_PKEY_get_raw_public_key(key_->pkey.get(), raw, &n);
  return core::Base64Encode(std::string(reinterpret_cast<char*>(raw), n));
}

std::string Ed25519Keys::Sign(const std::string& message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 signs the message itself in one pass, so no digest is named and the one-shot
  // EVP_DigestSign is used instead of update calls.
  EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_->pkey.get());
  unsigned char sig[64];
  size_t n = sizeof sig;
  EVP_DigestSign(md.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  return std::string(reinterpret_cast<char*>(sig), n);
}

}  // namespace velmdoc::testing

#include <openssl/evp.h>

#include <memory>

#include "core/crypto.h"
#include "updater/updater.h"

namespace velmdoc::updater {

core::Status VerifyEd25519(std::string_view public_key_b64, std::string_view message,
                           std::string_view signature) {
  auto key = core::Base64Decode(public_key_b64);
  if (!key || key->size() != 32) {
    return core::Fail(core::Error("updater: the signing public key is not a base64 ed25519 key"));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), key->size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return core::Fail(core::Error("updater: cannot load the signing public key"));
  }
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (ok != 1) return core::Fail(kErrBadSignature);
  return core::Ok();
}

}  // namespace velmdoc::updater

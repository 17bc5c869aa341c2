// An ed25519 key pair made in the test, to sign update artifacts.
#pragma once

#include <memory>
#include <string>

namespace velmdoc::testing {

class Ed25519Keys {
 public:
  Ed25519Keys();
  ~Ed25519Keys();
  // Base64 of the raw 32-byte public key, as the updater takes it.
  std::string PublicKey() const;
  // The raw 64-byte signature of `message`.
  std::string Sign(const std::string& message) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

}  // namespace velmdoc::testing

/*
 * Encrypts and decrypts per-user secret values with AES-256-GCM under a 32-byte key file kept in
 * the data directory. ProtectSecret loads the key or creates it on first use, draws a fresh
 * 12-byte nonce for each value, seals the plain text together with a fixed associated-data string,
 * and returns the marker followed by URL-safe Base64 of nonce, ciphertext and tag. UnprotectSecret
 * reverses this: it checks the marker and minimum length, reads the existing key without ever
 * creating one, splits off the nonce, and lets Open verify the tag before any plain text is
 * returned. Key creation writes a private temp file and links it into place, so concurrent first
 * uses settle on one key.
 */
#include "platform/secrets.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/crypto.h"
#include "core/files.h"
#include "core/unique_fd.h"

namespace velmdoc::platform {
namespace {

// Sizes follow AES-256-GCM: a 32-byte key, a 12-byte nonce (the length set through
// EVP_CTRL_GCM_SET_IVLEN) and a 16-byte tag appended to every sealed value.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Binds every value to this format version.
constexpr std::string_view kAAD = "velmdoc-secret-v1";

// Deleter that lets a CipherCtx release the OpenSSL context on every return path of Seal and Open,
// including early failures.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Views the string's bytes as the unsigned char pointer the EVP calls take; nothing is copied.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string KeyPath(const std::string& data_dir) {
  return core::JoinPath(data_dir, kSecretKeyFileName);
}

// Reads the key without following links; anything but a 32-byte regular file is refused.
core::Result<std::string> ReadKey(const std::string& path) {
  // O_NOFOLLOW makes open fail when the final path component is a symbolic link; O_CLOEXEC keeps
  // the descriptor out of programs started by exec.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return core::Fail(core::Error::FromErrno("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return core::Fail(core::Error::FromErrno("stat", path, errno));
  }
  // Type and size are checked on the opened descriptor, so the file checked is the file read; a
  // 31- or 33-byte file is refused as kErrSecretKeyInvalid.
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) {
    return core::Fail(core::Error(kErrSecretKeyInvalid));
  }
  std::string key(kKeySize, '\0');
  std::size_t got = 0;
  // read may return fewer bytes than asked, so this loops; EINTR retries, and end of file before
  // 32 bytes (the file shrank after fstat) is treated as an invalid key.
  while (got < kKeySize) {
    ssize_t n = ::read(fd.get(), key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::Error::FromErrno("read", path, errno));
    if (n == 0) return core::Fail(core::Error(kErrSecretKeyInvalid));
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// Creates the key race-free: the new key is written completely to a private temp file and then
// hard-linked to its final name, which fails if another process got there first. Readers thus
// never see a partial key, and every process ends up using the same one.
core::Result<std::string> CreateKey(const std::string& data_dir) {
  TRY(core::MakeDirs(data_dir, 0700));
  const std::string path = KeyPath(data_dir);
  std::string key = TRY(core::RandomBytes(kKeySize));
  // Eight random bytes hex-encoded give a 16-character suffix, so concurrent creators use distinct
  // temp names, and O_EXCL fails rather than reusing an existing file.
  std::string suffix = core::HexEncode(TRY(core::RandomBytes(8)));
  const std::string tmp = core::JoinPath(data_dir, ".secret.key." + suffix + ".tmp");

  core::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return core::Fail(core::Error::FromErrno("open", tmp, errno));
  // Every failure after the temp file exists removes it before returning, so no partial keys are
  // left in the data directory.
  auto fail = [&](core::Error err) -> core::Result<std::string> {
    ::unlink(tmp.c_str());
    return core::Fail(std::move(err));
  };
  // The mode given to open is reduced by the umask, so 0600 is set explicitly here.
  if (::fchmod(fd.get(), 0600) != 0) return fail(core::Error::FromErrno("chmod", tmp, errno));
  if (auto st = core::WriteAll(fd.get(), key, tmp); !st) return fail(st.error());
  // fsync before link, so the key bytes reach the disk before the final name can point at them.
  if (::fsync(fd.get()) != 0) return fail(core::Error::FromErrno("fsync", tmp, errno));
  // Release hands over the descriptor so a close error can be reported; the UniqueFd will not
  // close it again.
  if (::close(fd.Release()) != 0) return fail(core::Error::FromErrno("close", tmp, errno));

  // link never replaces an existing name, so exactly one creator wins; a loser seeing EEXIST drops
  // its own key and reads the winner's.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    if (err == EEXIST) return ReadKey(path);
    return core::Fail(core::Error::FromErrno("link", path, err));
  }
  ::unlink(tmp.c_str());
  return key;
}

// Only a missing key file leads to creation; any other read failure, such as an invalid key file,
// is returned as is, so an existing key is never overwritten.
core::Result<std::string> LoadOrCreateKey(const std::string& data_dir) {
  auto key = ReadKey(KeyPath(data_dir));
  if (key || !key.error().Is(core::kErrNotExist)) return key;
  return CreateKey(data_dir);
}

// Returns ciphertext followed by the 16-byte tag; GCM ciphertext is as long as the plain text, so
// 5 plain bytes give 21 bytes.
core::Result<std::string> Seal(std::string_view key, std::string_view nonce,
                               std::string_view plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(plain.size(), '\0');
  std::string tag(kTagSize, '\0');
  int len = 0;
  int total = 0;
  // The chain stops at the first failing step: cipher first, then nonce length, then key and
  // nonce; the update with a null output feeds kAAD as associated data, which is authenticated but
  // not encrypted.
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(kAAD), static_cast<int>(kAAD.size())) ==
          1 &&
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, Bytes(plain),
                        static_cast<int>(plain.size())) == 1;
  total = len;
  ok = ok &&
       EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &len) ==
           1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) == 1;
  if (!ok) return core::Fail(core::Error("secrets: encryption failed"));
  // GCM works as a stream, so the final call usually adds no bytes; total + len still counts
  // exactly what was written.
  out.resize(static_cast<std::size_t>(total + len));
  return out + tag;
}

core::Result<std::string> Open(std::string_view key, std::string_view nonce,
                               std::string_view sealed) {
  // UnprotectSecret only calls this with at least nonce plus tag bytes, so the trailing 16 bytes
  // are always there to split off as the tag.
  std::string_view cipher = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // One spare byte keeps data() valid for an empty plain text.
  std::string out(cipher.size() + 1, '\0');
  int len = 0;
  int total = 0;
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(kAAD), static_cast<int>(kAAD.size())) ==
          1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        Bytes(cipher), static_cast<int>(cipher.size())) == 1;
  total = len;
  // The expected tag has to be set before DecryptFinal, which compares it; a wrong key, an altered
  // byte or a different kAAD makes that step fail, and only kErrSecretUnreadable is returned.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &len) ==
           1;
  if (!ok) return core::Fail(core::Error(kErrSecretUnreadable));
  // The resize also drops the spare byte.
  out.resize(static_cast<std::size_t>(total + len));
  return out;
}

}  // namespace

bool IsProtected(std::string_view stored) { return stored.starts_with(kSecretMarker); }

// Each call draws a new random nonce, so protecting the same value twice gives different stored
// strings.
core::Result<std::string> ProtectSecret(std::string_view plain, const std::string& data_dir) {
  std::string key = TRY_WRAP(LoadOrCreateKey(data_dir), "secrets: key");
  std::string nonce = TRY(core::RandomBytes(kNonceSize));
  std::string sealed = TRY(Seal(key, nonce, plain));
  return std::string(kSecretMarker) + core::Base64URLEncode(nonce + sealed);
}

core::Result<std::string> UnprotectSecret(std::string_view stored, const std::string& data_dir) {
  if (!IsProtected(stored)) return core::Fail(core::Error(kErrSecretUnreadable));
  auto raw = core::Base64URLDecode(stored.substr(kSecretMarker.size()));
  // The shortest valid decoded value is 28 bytes (12 nonce plus 16 tag, empty plain text);
  // anything shorter or undecodable is refused before the key file is touched.
  if (!raw || raw->size() < kNonceSize + kTagSize) {
    return core::Fail(core::Error(kErrSecretUnreadable));
  }
  // ReadKey rather than LoadOrCreateKey: a missing key is an error here, never a reason to create
  // one.
  std::string key = TRY_WRAP(ReadKey(KeyPath(data_dir)), "secrets: key");
  std::string_view bytes(*raw);
  return Open(key, bytes.substr(0, kNonceSize), bytes.substr(kNonceSize));
}

}  // namespace velmdoc::platform

/*
 * Returns the loopback API's access token from the data folder; when the token file cannot be read
 * or holds only white space, it stores a new random token there and returns that.
 */
#include "pdftranslator/httpserver/token.h"

#include "core/crypto.h"
#include "core/files.h"
#include "core/strings.h"

namespace velmdoc::pdftranslator::httpserver {
core::Result<std::string> LoadOrCreateToken(const std::string& data_dir) {
  std::string path = core::JoinPath(data_dir, kTokenFileName);
  if (auto data = core::ReadFile(path)) {
    std::string token(core::TrimASCIISpace(*data));
    if (!token.empty()) return token;
  }
  std::string bytes = TRY(core::RandomBytes(32));
  std::string token = core::HexEncode(bytes);
  TRY(core::MakeDirs(data_dir, 0700));
  TRY(core::WriteFileAtomic(path, token, 0600));
  return token;
}

}  // namespace velmdoc::pdftranslator::httpserver

/*
 * Replaces secrets in a copy of the text, one secret after another.
 */
#include "logging/redact.h"

namespace velmdoc::logging {

std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    std::size_t pos = 0;
    while ((pos = out.find(secret, pos)) != std::string::npos) {
      out.replace(pos, secret.size(), kRedacted);
      // The search resumes after the inserted marker, so a secret that occurs inside "[REDACTED]"
      // cannot loop forever.
      pos += kRedacted.size();
    }
  }
  return out;
}

}  // namespace velmdoc::logging

/*
 * Writes log lines to standard error, each prefixed with a local-time stamp and ended with a line
 * feed. A process-wide mutex is held for the whole write.
 */
#include "logging/std_log.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace velmdoc::logging {

void StdLog(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::array<char, 32> stamp{};
  std::size_t n = std::strftime(stamp.data(), stamp.size(), "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp.data(), n);
  line += text;
  if (line.back() != '\n') line += '\n';

  // One write per line, and one writer at a time, so lines never interleave.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t w = ::write(STDERR_FILENO, rest.data(), rest.size());
    // A short write loops on the remainder and EINTR retries. Any other error, or a write of zero
    // bytes, abandons the rest of the line.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(w));
  }
}

}  // namespace velmdoc::logging

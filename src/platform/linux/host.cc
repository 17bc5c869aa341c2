/*
 * Describes the Linux host: the OS name is fixed, the architecture comes from compiler macros,
 * names are matched against them case-insensitively with known aliases, and the executable path is
 * read from the /proc/self/exe link.
 */
#include "platform/host.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <initializer_list>

namespace velmdoc::platform {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // Bytes go through unsigned char because std::tolower is undefined for negative values other
  // than EOF; strings of different lengths never match.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool MatchesAny(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return EqualFold(name, n); });
}

}  // namespace

std::string_view HostOS() { return "linux"; }

std::string_view HostArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

bool MatchesHostOS(std::string_view name) { return MatchesAny(name, {"linux"}); }

bool MatchesHostArch(std::string_view name) {
  std::string_view arch = HostArch();
  if (arch == "amd64") return MatchesAny(name, {"amd64", "x86_64", "x64"});
  if (arch == "arm64") return MatchesAny(name, {"arm64", "aarch64"});
  // Any other architecture matches only its own name, such as "386" or "unknown", case aside.
  return EqualFold(name, arch);
}

core::Result<std::string> ExecutablePath() {
  constexpr const char* kSelf = "/proc/self/exe";
  // readlink neither adds a terminator nor reports truncation, so a result that fills the whole
  // buffer is treated as too long and reported as ENAMETOOLONG.
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(kSelf, buf.data(), buf.size());
  if (n < 0) return core::Fail(core::Error::FromErrno("readlink", kSelf, errno));
  if (static_cast<std::size_t>(n) >= buf.size()) {
    return core::Fail(core::Error::FromErrno("readlink", kSelf, ENAMETOOLONG));
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace velmdoc::platform

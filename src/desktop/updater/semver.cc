/*
 * Turns version text into SemVer values and orders them by semantic-version precedence.
 * ParseSemVer strips a leading v, checks and drops build metadata, validates the pre-release
 * identifiers, then reads up to three numeric fields and leaves missing ones at zero.
 * CompareSemVer compares the numbers first, then the pre-release lists through CompareIdentifiers.
 * IsNewerVersion joins the two and answers false whenever either side fails to parse.
 */
#include "desktop/updater/semver.h"

#include <cctype>

namespace velmdoc::desktop::updater {
namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isdigit(c)) return false;
  }
  return true;
}

std::optional<long long> Number(std::string_view s) {
  // Leading zeros such as "01" are refused, and so is anything over 18 digits, which keeps the sum
  // below within long long.
  if (!AllDigits(s) || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  long long v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool ValidIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '-') return false;
  }
  // A numeric pre-release identifier may not have a leading zero ("01"), but an alphanumeric one
  // such as "0a" may.
  return !(AllDigits(s) && s.size() > 1 && s[0] == '0');
}

// Empty pieces are kept, so callers can reject them: "1..2" gives "1", "" and "2", and "" gives
// one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

int CompareIdentifiers(const std::string& a, const std::string& b) {
  bool an = AllDigits(a);
  bool bn = AllDigits(b);
  if (an && bn) {
    // Since leading zeros were refused at parse time, the longer digit string is the larger
    // number: "10" beats "9" with no conversion.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers sort first
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::optional<SemVer> ParseSemVer(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // Build metadata is only checked for empty identifiers and then ignored, so "1.0.0+a" and
  // "1.0.0+b" compare equal.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : Split(text.substr(plus + 1), '.')) {
      if (id.empty()) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemVer v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : Split(text.substr(dash + 1), '.')) {
      if (!ValidIdentifier(id)) return std::nullopt;
      v.prerelease.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  // Missing fields stay zero: "2" parses as 2.0.0 and "1.4" as 1.4.0. An empty text gives one
  // empty part, which Number rejects.
  auto parts = Split(text, '.');
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  long long* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = Number(parts[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  return v;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release outranks its own pre-releases: 1.0.0 > 1.0.0-rc.1.
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    if (int c = CompareIdentifiers(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  }
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  // When all shared identifiers are equal, the longer list wins: 1.0.0-alpha.1 > 1.0.0-alpha.
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

bool IsNewerVersion(std::string_view candidate, std::string_view current) {
  auto c = ParseSemVer(candidate);
  auto cur = ParseSemVer(current);
  return c && cur && CompareSemVer(*c, *cur) > 0;
}

}  // namespace velmdoc::desktop::updater

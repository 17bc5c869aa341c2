/*
 * Parses, prints, resolves and percent-encodes URLs. ParseURL splits the text into fragment,
 * scheme, query, authority and path in that order and leaves components escaped. String
 * reassembles them, and ResolveReference combines a base with a reference, normalising paths
 * through RemoveDotSegments. The escape functions differ only in which bytes stay literal;
 * ParseQuery decodes pairs with Unescape.
 */
#include "net/url.h"

#include <cctype>

namespace velmdoc::net {
namespace {

bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Each byte outside the unreserved set and `keep` becomes %XX, using its high and low nibble: a
// space becomes "%20" and the byte 0xC3 becomes "%C3".
std::string Escape(std::string_view s, bool space_as_plus, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Removes "." and ".." segments (RFC 3986 section 5.2.4).
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  bool trailing_slash = false;
  std::size_t i = 0;
  bool absolute = !path.empty() && path.front() == '/';
  if (absolute) i = 1;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    bool last = j == path.size();
    // A final "." or ".." leaves a trailing slash, so "/a/b/.." becomes "/a/". A ".." at the root
    // is dropped, so "/../x" becomes "/x".
    if (seg == ".") {
      trailing_slash = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    i = j + 1;
  }
  // The empty last segment of a path ending in "/" is kept, so "/a/" joins back to "/a/".
  std::string result = absolute ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  if (trailing_slash && (result.empty() || result.back() != '/')) result += '/';
  return result;
}

}  // namespace

std::string URL::Authority() const { return port.empty() ? host : host + ":" + port; }

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += Authority();
  }
  out += path;
  if (!raw_query.empty() || force_query) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::optional<URL> ParseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  URL u;
  // The fragment is cut first, so a "#" inside what looks like the query still starts the
  // fragment.
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  // A scheme is letters first, then letters, digits, "+", "-", "." up to the first ":".
  std::size_t colon = text.find(':');
  std::size_t first_delim = text.find_first_of("/?");
  // A colon ends the scheme only if it comes before any "/" or "?", so "a/b:c" is parsed as a
  // path.
  if (colon != std::string_view::npos && colon > 0 &&
      (first_delim == std::string_view::npos || colon < first_delim)) {
    std::string_view scheme = text.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
    for (unsigned char c : scheme) {
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    for (unsigned char c : scheme) u.scheme += static_cast<char>(std::tolower(c));
    text = text.substr(colon + 1);
  }
  if (auto q = text.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(text.substr(q + 1));
    u.force_query = u.raw_query.empty();
    text = text.substr(0, q);
  }
  if (text.starts_with("//")) {
    u.has_authority = true;
    text.remove_prefix(2);
    std::size_t slash = text.find('/');
    std::string_view authority = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    // The last "@" separates the userinfo, so any earlier "@" stays in the userinfo.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::size_t port_colon = authority.rfind(':');
    std::size_t bracket = authority.rfind(']');
    // A colon inside IPv6 brackets does not start a port: "[::1]:8080" gives host "[::1]" and port
    // "8080", and "[::1]" keeps its brackets as the host. An empty port, as in "h:", is accepted.
    if (port_colon != std::string_view::npos &&
        (bracket == std::string_view::npos || port_colon > bracket)) {
      std::string_view port = authority.substr(port_colon + 1);
      for (unsigned char c : port) {
        if (!std::isdigit(c)) return std::nullopt;
      }
      u.port = std::string(port);
      authority = authority.substr(0, port_colon);
    }
    u.host = std::string(authority);
  }
  u.path = std::string(text);
  return u;
}

URL ResolveReference(const URL& base, const URL& ref) {
  URL out;
  // A reference with its own scheme replaces the base entirely; only its path is normalised.
  if (!ref.scheme.empty()) {
    out = ref;
    out.path = RemoveDotSegments(ref.path);
    return out;
  }
  out.scheme = base.scheme;
  if (ref.has_authority) {
    out.has_authority = true;
    out.userinfo = ref.userinfo;
    out.host = ref.host;
    out.port = ref.port;
    out.path = RemoveDotSegments(ref.path);
    out.raw_query = ref.raw_query;
    out.force_query = ref.force_query;
  } else {
    out.has_authority = base.has_authority;
    out.userinfo = base.userinfo;
    out.host = base.host;
    out.port = base.port;
    if (ref.path.empty()) {
      out.path = base.path;
      bool ref_has_query = !ref.raw_query.empty() || ref.force_query;
      out.raw_query = ref_has_query ? ref.raw_query : base.raw_query;
      out.force_query = ref_has_query ? ref.force_query : base.force_query;
    } else {
      if (ref.path.front() == '/') {
        out.path = RemoveDotSegments(ref.path);
      } else {
        std::string merged;
        // Merging drops the last base segment: base "/a/b/c" with ref "../d" gives "/a/b/../d",
        // which normalises to "/a/d".
        if (base.has_authority && base.path.empty()) {
          merged = "/" + ref.path;
        } else {
          std::size_t slash = base.path.rfind('/');
          merged = (slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + ref.path;
        }
        out.path = RemoveDotSegments(merged);
      }
      out.raw_query = ref.raw_query;
      out.force_query = ref.force_query;
    }
  }
  out.fragment = ref.fragment;
  return out;
}

// Turns a space into "+" and keeps only unreserved bytes, so "a b&c" becomes "a+b%26c".
std::string QueryEscape(std::string_view s) { return Escape(s, true, ""); }

// Also keeps sub-delimiters, ":" and "@" but escapes "/", so "a/b c" becomes "a%2Fb%20c".
std::string PathEscape(std::string_view s) { return Escape(s, false, "!$&'()*+,;=:@"); }

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    // A "%" needs two hex digits after it. A truncated "%4" or an invalid "%zz" fails the whole
    // string.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]);
    int lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" becomes 2 << 4 | 15 = 0x2F, which is "/".
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i <= raw_query.size()) {
    std::size_t amp = raw_query.find('&', i);
    if (amp == std::string_view::npos) amp = raw_query.size();
    std::string_view pair = raw_query.substr(i, amp - i);
    i = amp + 1;
    // Empty pairs from "&&" or a trailing "&" are skipped. A pair without "=" gets an empty value,
    // a pair that fails to unescape is dropped, and duplicates keep their order: "a=1&&b&c=%zz"
    // gives ("a","1"), ("b","").
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (key && value) out.emplace_back(*key, *value);
  }
  return out;
}

}  // namespace velmdoc::net

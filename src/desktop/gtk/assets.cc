/*
 * Turns a request path into an embedded asset name, rejecting paths that could climb out of the
 * web root, and builds the 200, 400 or 404 response for it; PageURL goes the other way, from a
 * window's url option to a full app URL.
 */
#include "desktop/gtk/assets.h"

#include "desktop/content_type.h"

#include <algorithm>
#include <array>
#include <utility>

namespace velmdoc::desktop::gtk {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // An escape needs two more characters: "%4" at the end or "%zz" fails the whole path.
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> AssetPathFor(std::string_view url_path) {
  if (auto q = url_path.find_first_of("?#"); q != std::string_view::npos) {
    url_path = url_path.substr(0, q);
  }
  auto decoded = PercentDecode(url_path);
  // These checks run on the decoded text, so "%00" and "%5C" are refused as well.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  if (decoded->find('\\') != std::string::npos) return std::nullopt;

  std::string out;
  size_t pos = 0;
  const std::string& p = *decoded;
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    if (end == std::string::npos) end = p.size();
    std::string_view seg(p.data() + pos, end - pos);
    // Decoding comes first, so "/%2E%2E/x" also yields a ".." segment and is refused; empty and
    // "." segments are dropped, so "//a/./b" becomes "a/b".
    if (seg == "..") return std::nullopt;
    if (!seg.empty() && seg != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(seg);
    }
    pos = end + 1;
  }
  if (out.empty() || p.empty() || p.back() == '/') {
    out += out.empty() ? "index.html" : "/index.html";
  }
  return out;
}


AssetResponse ServeAsset(const AssetLookup& lookup, std::string_view url_path) {
  AssetResponse resp;
  auto path = AssetPathFor(url_path);
  if (!path) {
    resp.status = 400;
    resp.content_type = "text/plain; charset=utf-8";
    resp.body = "bad path";
    return resp;
  }
  // A missing lookup function is treated like a missing file: 404.
  auto found = lookup ? lookup(*path) : std::nullopt;
  if (!found) {
    resp.status = 404;
    resp.content_type = "text/plain; charset=utf-8";
    resp.body = "not found";
    return resp;
  }
  resp.status = 200;
  // The type comes from the normalised asset path, not the raw URL, so a query string does not
  // hide the extension.
  resp.content_type = desktop::ContentTypeFor(*path);
  resp.body.assign(found->data(), found->size());
  return resp;
}

std::string PageURL(std::string_view url) {
  std::string out(kOrigin);
  if (url.empty() || url.front() != '/') out.push_back('/');
  out.append(url);
  return out;
}

}  // namespace velmdoc::desktop::gtk

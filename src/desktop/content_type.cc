/*
 * Maps a file path's extension, matched without regard to case, to a Content-Type through one
 * fixed table, falling back to application/octet-stream.
 */
#include "desktop/content_type.h"

#include <algorithm>
#include <cctype>

namespace velmdoc::desktop {

namespace {

struct Mapping {
  std::string_view ext;
  std::string_view type;
};

// Extensions are stored lower-case with their leading dot, because ContentTypeFor lower-cases the
// extension it cuts out before comparing.
constexpr Mapping kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
    {".xml", "application/xml"},
};

}  // namespace

std::string ContentTypeFor(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // Only a dot after the last slash starts an extension: "a.b/file" has none and gets
  // octet-stream.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // The extension keeps its dot, so "/x/App.JS" yields ".js" and maps to text/javascript.
  std::string ext(path.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& m : kTypes) {
    if (m.ext == ext) return std::string(m.type);
  }
  return "application/octet-stream";
}

}  // namespace velmdoc::desktop

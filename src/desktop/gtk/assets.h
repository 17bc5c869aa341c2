// Serving the embedded front end under the app's URI scheme: path mapping and content types.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/application.h"

namespace velmdoc::desktop::gtk {

inline constexpr std::string_view kScheme = "velmdoc";
inline constexpr std::string_view kOrigin = "velmdoc://app";

// The asset path for a request path: "/" -> "index.html", "/a/" -> "a/index.html",
// "/splash.html" -> "splash.html". Percent escapes are decoded; nullopt for paths that
// could leave the web root ("..", NUL, bad escapes).
std::optional<std::string> AssetPathFor(std::string_view url_path);

struct AssetResponse {
  int status = 404;
  std::string content_type;
  std::string body;
};
AssetResponse ServeAsset(const AssetLookup& lookup, std::string_view url_path);

// The page URL for a window's url option ("/splash.html" -> "velmdoc://app/splash.html").
std::string PageURL(std::string_view url);

}  // namespace velmdoc::desktop::gtk

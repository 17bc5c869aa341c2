// The updater window's page: the locale's compiled page, or the built-in one with the
// catalogue's texts, plus the host script that links it to the updater through the bridge.
#pragma once

#include <string>
#include <string_view>

namespace velmdoc::app {

// Path of the page under the web root, in both shells.
inline constexpr char kUpdaterPagePath[] = "updater.html";
// Page events: the page listens, and one of its actions.
inline constexpr char kUpdaterReadyEvent[] = "updater:ready";
inline constexpr char kUpdaterActionEvent[] = "updater:action";

std::string UpdaterPage(std::string_view locale);

}  // namespace velmdoc::app

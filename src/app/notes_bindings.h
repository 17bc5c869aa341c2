// Saving research notes into Obsidian vaults and Zotero (app_notes.cc).
#pragma once

#include <string_view>

#include "app/app.h"
#include "bridge/registry.h"

namespace velmdoc::app {

void BindNotes(App& app, bridge::Registry& registry, std::string_view service);

}  // namespace velmdoc::app

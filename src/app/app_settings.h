// Bound methods of the settings workspace: the account console and the custom model services.
#pragma once

#include <string_view>

#include "app/app.h"
#include "bridge/registry.h"

namespace velmdoc::app {

void BindSettingsConsole(App& app, bridge::Registry& registry, std::string_view service);
void BindSettingsModels(App& app, bridge::Registry& registry, std::string_view service);

}  // namespace velmdoc::app

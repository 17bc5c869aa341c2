// Bound methods of the agent runtime choice and the command-line agents' turns.
#pragma once

#include <string_view>

#include "app/app.h"
#include "bridge/registry.h"

namespace velmdoc::app {

void BindCLIAgents(App& app, bridge::Registry& registry, std::string_view service);

}  // namespace velmdoc::app

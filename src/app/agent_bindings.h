// Bound methods of the built-in agent: runtime status, install and update, the service's
// connection and models, MCP configuration, research context and skills.
#pragma once

#include <string_view>

#include "app/app.h"
#include "bridge/registry.h"

namespace velmdoc::app {

void BindAgent(App& app, bridge::Registry& registry, std::string_view service);

}  // namespace velmdoc::app

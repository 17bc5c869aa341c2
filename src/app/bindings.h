// Registers App's bound methods with the bridge under the service name "App".
#pragma once

#include "app/app.h"
#include "bridge/registry.h"

namespace velmdoc::app {

void BindApp(App& app, bridge::Registry& registry);

}  // namespace velmdoc::app

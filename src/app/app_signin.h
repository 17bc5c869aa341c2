// Bound methods of sign-in, the gateway session and the account's profile.
#pragma once

#include <string_view>

#include "app/app.h"
#include "bridge/registry.h"

namespace velmdoc::app {

void BindSignIn(App& app, bridge::Registry& registry, std::string_view service);

}  // namespace velmdoc::app

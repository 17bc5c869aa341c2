// Bound methods of the model settings and the translation model catalogue.
#pragma once

#include <string_view>

#include "app/app.h"
#include "bridge/registry.h"
#include "config/config_json.h"

namespace velmdoc::app {

void BindTranslationModels(App& app, bridge::Registry& registry, std::string_view service);

}  // namespace velmdoc::app

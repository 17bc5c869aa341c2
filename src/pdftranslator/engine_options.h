// Engine options captured from the configuration when a job is submitted.
#pragma once

#include "config/config.h"
#include "pdftranslator/types.h"

namespace velmdoc::pdftranslator {

// The engine settings of `cfg`, with the provider identity of the service the job will use,
// normalized.
EngineOptions EngineOptionsFromConfig(const config::Config& cfg);

// EngineOptionsFromConfig of the stored configuration; when it cannot be loaded, the
// normalized options of a Next engine.
EngineOptions LoadEngineOptions();

}  // namespace velmdoc::pdftranslator

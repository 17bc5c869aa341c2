// A development source for the agent runtime in place of the gateway: the "server" is a local
// folder holding "qorv", "claude" and "VERSION", and an install copies them into the resource
// root. Enabled only by VELMDOC_AGENT_RUNTIME_SOURCE.
#pragma once

#include <string>

#include "agent/runtime_resources.h"

namespace velmdoc::app {

agent::RuntimeResources LocalFolderRuntime(std::string source_dir);

}  // namespace velmdoc::app

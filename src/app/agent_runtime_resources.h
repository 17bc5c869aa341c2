// The agent runtime's part of the resource installer: lookup in the index, the manifest of the
// runtime's profile from the gateway, and the install transaction.
#pragma once

#include "agent/runtime_resources.h"

namespace velmdoc::app {

agent::RuntimeResources InstallerRuntimeResources();

}  // namespace velmdoc::app

// The two protocol clients behind NewModelClient.
#pragma once

#include <memory>

#include "agentservice/model.h"

namespace velmdoc::agentservice {

std::unique_ptr<ModelClient> NewAnthropicClient(const Settings& settings);
std::unique_ptr<ModelClient> NewOpenAIClient(const Settings& settings);

}  // namespace velmdoc::agentservice

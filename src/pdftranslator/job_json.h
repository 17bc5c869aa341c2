// The JSON form of a job as a document, for callers that embed jobs in larger replies.
#pragma once

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "pdftranslator/types.h"

namespace velmdoc::pdftranslator {

// Keys in their fixed order; empty optional keys omitted.
nlohmann::ordered_json JobToJSON(const Job& job);

}  // namespace velmdoc::pdftranslator

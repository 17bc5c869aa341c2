// The pieces of a translate run that do not need an engine: progress.json and the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "pdftranslator/types.h"

namespace velmdoc::pdftranslator {

// progress.json of the job directory as the worker reports it: unknown stages become
// "translating", the percent is kept within 0..99. Nothing when missing or undecodable.
std::optional<Progress> ReadEngineProgressFile(const std::string& job_dir);

// The outcome carried by an answer to "/v1/translate".
core::Status TranslateOutcome(int status, std::string_view body);

}  // namespace velmdoc::pdftranslator

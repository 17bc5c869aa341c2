// What the updater page tells the user when a check or an install fails: one short sentence from
// the catalogues, chosen by the kind of failure. The technical text belongs in the log.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmdoc::app {

// The catalogue key of the sentence for `err` ("updater.errorNetwork", ...).
std::string_view UpdateErrorKey(const core::Error& err);

// The page's error state for `err` in `locale`: {state: "error", error: sentence}.
nlohmann::json UpdateErrorState(std::string_view locale, const core::Error& err);

}  // namespace velmdoc::app

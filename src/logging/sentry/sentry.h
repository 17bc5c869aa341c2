// Error reporting of the file logger's ERROR messages to a Sentry service. Its own library
// above net, so that the logger itself stays below it.
#pragma once

#include <string_view>

namespace velmdoc::logging {

// Turns on error reporting to the given endpoint (a Sentry DSN); must follow Init.
void InitSentry(std::string_view endpoint);

}  // namespace velmdoc::logging

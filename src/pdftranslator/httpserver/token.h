// The per-installation access token of the loopback API.
#pragma once

#include <string>

#include "core/result.h"

namespace velmdoc::pdftranslator::httpserver {

inline constexpr char kTokenFileName[] = "pdfmathtranslate-token";

// Reads the token file in `data_dir` (surrounding white space trimmed). When it is missing or
// blank, makes 32 random bytes as 64 lower-case hex characters and writes them (0600).
core::Result<std::string> LoadOrCreateToken(const std::string& data_dir);

}  // namespace velmdoc::pdftranslator::httpserver

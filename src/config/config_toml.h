// The file form of Config: a fixed, commented layout written by hand, read with a TOML reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/result.h"

namespace velmdoc::config {

// TOML cannot hold bytes that are not UTF-8. Such a text is written as this marker followed by
// the URL-safe Base64 of its bytes; a text that itself starts with the marker is written the
// same way, so every value reads back exactly.
inline constexpr std::string_view kRawBytesMarker = "velmdoc-bytes:v1:";

// The whole file text, every key in its section, written as the record holds it.
std::string MarshalTOML(const Config& cfg);

std::string FormatTOMLValue(std::int64_t v);
std::string FormatTOMLValue(bool v);
std::string FormatTOMLValue(std::string_view text);
std::string FormatTOMLValue(const char* text);
std::string FormatTOMLValue(const std::vector<std::string>& list);

// Decodes a TOML document into a zero-valued record; keys the record lacks are ignored. A key
// whose value has the wrong type fails the whole decode, as a typed decoder does.
core::Result<Config> DecodeTOML(std::string_view text);

}  // namespace velmdoc::config

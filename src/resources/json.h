// JSON forms of the installer's records: the manifest (bare or in the gateway envelope), the
// index file, progress reports and results for the front end.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"
#include "resources/resources.h"

namespace velmdoc::resources {

core::Result<Manifest> DecodeManifest(std::string_view body);
core::Result<Index> DecodeIndex(std::string_view body);
// Indented by two spaces, keys in their fixed order, ending with a line feed.
std::string EncodeIndex(const Index& index);

nlohmann::ordered_json ResourceToJSON(const Resource& r);
nlohmann::ordered_json ProgressToJSON(const Progress& p);
nlohmann::ordered_json ResultToJSON(const EnsureResult& r);

}  // namespace velmdoc::resources

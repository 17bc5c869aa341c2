// One table of every Config field with its file and JSON keys, shared by the codecs.
#pragma once

#include <span>
#include <string_view>
#include <variant>

#include "config/config.h"

namespace velmdoc::config::internal {

using FieldMember = std::variant<std::string Config::*, bool Config::*, std::int64_t Config::*,
                                 std::vector<std::string> Config::*>;

struct Field {
  std::string_view toml_key;
  std::string_view json_key;
  FieldMember member;
  bool secret = false;  // stored protected in the file
};

// In declaration order.
std::span<const Field> Fields();
// nullptr when no field has this file key.
const Field* FindField(std::string_view toml_key);

}  // namespace velmdoc::config::internal

/*
 * Builds the JSON error body, taking the stable code from the first kind that names one, searched
 * depth first.
 */
#include "bridge/error_body.h"

namespace velmdoc::bridge {
namespace {

// The error's own kind comes before its causes; for example, an error without a code caused by an
// error whose kind names "busy" yields "busy".
const char* FindCode(const core::Error& err) {
  if (const core::ErrorKind* kind = err.kind(); kind != nullptr && kind->code != nullptr) {
    return kind->code;
  }
  for (const core::Error& cause : err.causes()) {
    if (const char* code = FindCode(cause)) return code;
  }
  return nullptr;
}

}  // namespace

std::string_view ErrorCode(const core::Error& err) {
  const char* code = FindCode(err);
  return code != nullptr ? std::string_view(code) : kDefaultErrorCode;
}

nlohmann::json ErrorBody(const core::Error& err) {
  return {{"error", {{"code", ErrorCode(err)}, {"message", err.text()}}}};
}

}  // namespace velmdoc::bridge

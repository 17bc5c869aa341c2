// The error answer of every transport: {"error": {"code": "auth_required", "message": "..."}}.
// The code is stable and is what the page tests; the message is for people.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "core/error.h"

namespace velmdoc::bridge {

// The code of an error whose kinds name none.
inline constexpr std::string_view kDefaultErrorCode = "error";

inline constexpr core::ErrorKind kErrUnknownMethod{"unknown method", "unknown_method"};
inline constexpr core::ErrorKind kErrInvalidRequest{"invalid request", "invalid_request"};
inline constexpr core::ErrorKind kErrInternal{"internal error", "internal"};
inline constexpr core::ErrorKind kErrBusy{"bridge: too many calls in progress", "busy"};

// The code of the first kind in `err`'s chain (depth first) that names one, else "error".
std::string_view ErrorCode(const core::Error& err);

// {"error": {"code": ErrorCode(err), "message": err.text()}}
nlohmann::json ErrorBody(const core::Error& err);

}  // namespace velmdoc::bridge

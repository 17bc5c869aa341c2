// Messages between a page and the native side of a window (see gtk_application.h for the
// page-side contract). Pure functions, so they are testable without a display.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velmdoc::desktop::gtk {

struct PageMessage {
  enum class Kind { kInvalid, kCall, kEvent };
  Kind kind = Kind::kInvalid;
  nlohmann::json call_id;  // kCall: the page's id, echoed in the reply
  nlohmann::json request;  // kCall: the bridge request {"method"|"id", "args"}
  std::string event;       // kEvent: name
  nlohmann::json data;     // kEvent: payload (null when absent)
};

// Reads one message posted to the "velmdoc" handler (as JSON text).
PageMessage ParsePageMessage(std::string_view json_text);

// Script that hands a bridge answer (JSON text) to the page's pending call `call_id`.
std::string ReplyScript(const nlohmann::json& call_id, std::string_view body);
// Script that delivers a native event to the page.
std::string DispatchScript(std::string_view name, const nlohmann::json& data);

}  // namespace velmdoc::desktop::gtk

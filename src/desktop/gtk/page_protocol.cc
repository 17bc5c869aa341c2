/*
 * Translates between the page's message JSON and bridge requests, and builds the JavaScript
 * snippets that carry replies and events back into the page. Parsing never throws on bad input; it
 * reports kInvalid instead.
 */
#include "desktop/gtk/page_protocol.h"

#include "bridge/error_body.h"
#include "core/json_parse.h"

namespace velmdoc::desktop::gtk {
namespace {

using nlohmann::json;

// ASCII-only JSON: no raw U+2028/U+2029 or other characters that a script parser might treat
// differently from a JSON parser.
std::string ScriptLiteral(const json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, json::error_handler_t::replace);
}

}  // namespace

// "event" wins when both "event" and "id" are present. An event with a non-string or empty name,
// or a call without a number or string id, is invalid and gets no reply.
PageMessage ParsePageMessage(std::string_view json_text) {
  PageMessage msg;
  json root = core::ParseExternalJSON(json_text);
  if (!root.is_object()) return msg;

  if (auto it = root.find("event"); it != root.end()) {
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) return msg;
    msg.kind = PageMessage::Kind::kEvent;
    msg.event = it->get<std::string>();
    if (auto d = root.find("data"); d != root.end()) msg.data = *d;
    return msg;
  }

  auto id = root.find("id");
  if (id == root.end() || !(id->is_number() || id->is_string())) return msg;
  msg.kind = PageMessage::Kind::kCall;
  msg.call_id = *id;
  // The bridge validates the request itself, so a malformed call still gets an answer.
  msg.request = json::object();
  if (auto m = root.find("method"); m != root.end()) msg.request["method"] = *m;
  // The page's methodId becomes the bridge request's "id"; the page's own "id" stays separate as
  // call_id.
  if (auto m = root.find("methodId"); m != root.end()) msg.request["id"] = *m;
  if (auto a = root.find("args"); a != root.end()) msg.request["args"] = *a;
  return msg;
}

// A body that does not parse to an object is replaced by an internal-error body, so the page
// always receives an object.
std::string ReplyScript(const json& call_id, std::string_view body) {
  json parsed = core::ParseExternalJSON(body);
  if (parsed.is_discarded() || !parsed.is_object()) {
    parsed = bridge::ErrorBody(core::Error(bridge::kErrInternal, "invalid response"));
  }
  // The "&&" guard makes the script a no-op while the page has not defined the bridge.
  return "window.__velmdocBridge&&window.__velmdocBridge.reply(" + ScriptLiteral(call_id) + "," +
         ScriptLiteral(parsed) + ");";
}

std::string DispatchScript(std::string_view name, const json& data) {
  return "window.__velmdocBridge&&window.__velmdocBridge.dispatch(" +
         ScriptLiteral(json(std::string(name))) + "," + ScriptLiteral(data) + ");";
}

}  // namespace velmdoc::desktop::gtk

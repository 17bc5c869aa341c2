/*
 * Parses and checks the JSON body of a turn request into a TurnRequest. It fails with
 * kErrInvalidArgument and a reason at the first problem it finds. All fields are read with
 * defaults first. Then come the checks in order: turnId, a prompt or attachments, a model from the
 * offered list, the permission mode and the attachment count.
 */
#include <algorithm>

#include "agentservice/turn.h"

namespace velmdoc::agentservice {
namespace {

using nlohmann::json;

// Largest number of attachment ids accepted, matching the "at most 6 images" message.
constexpr std::size_t kMaxAttachments = 6;

core::Error Invalid(std::string why) {
  return core::Error(core::kErrInvalidArgument, std::move(why));
}

std::vector<std::string> Strings(const json& body, const char* key) {
  std::vector<std::string> out;
  // A missing or non-array key gives an empty list, and non-string elements are dropped without an
  // error.
  if (!body.contains(key) || !body[key].is_array()) return out;
  for (const auto& v : body[key]) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

core::Result<TurnRequest> ParseTurnRequest(const std::string& conversation_id,
                                           const std::string& body,
                                           const std::vector<std::string>& models) {
  // Parsing does not throw; an invalid body gives a discarded value, which fails the is_object
  // check.
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return core::Fail(Invalid("the turn request is not a JSON object"));
  // A body without protocolVersion reads as 0 and is rejected.
  if (j.value("protocolVersion", 0) != 1) return core::Fail(Invalid("protocolVersion must be 1"));
  TurnRequest r;
  r.conversation_id = conversation_id;
  r.turn_id = j.value("turnId", "");
  r.prompt = j.value("prompt", "");
  r.model = j.value("model", "");
  r.permission_mode = j.value("permissionMode", "manual");
  r.attachment_ids = Strings(j, "attachmentIds");
  r.context_paths = Strings(j, "contextPaths");
  r.session_id = j.value("sessionId", "");
  if (j.contains("references") && j["references"].is_array()) r.references = j["references"];
  if (r.turn_id.empty()) return core::Fail(Invalid("turnId is required"));
  // An empty prompt is accepted when at least one attachment is sent.
  if (r.prompt.empty() && r.attachment_ids.empty()) return core::Fail(Invalid("prompt is empty"));
  // A missing model reads as "" and is rejected unless the offered list contains an empty name.
  if (std::find(models.begin(), models.end(), r.model) == models.end()) {
    return core::Fail(Invalid("unknown model: " + r.model));
  }
  if (r.permission_mode != "manual" && r.permission_mode != "auto" && r.permission_mode != "plan") {
    return core::Fail(Invalid("permissionMode must be manual, auto or plan"));
  }
  if (r.attachment_ids.size() > kMaxAttachments) return core::Fail(Invalid("at most 6 images"));
  return r;
}

}  // namespace velmdoc::agentservice

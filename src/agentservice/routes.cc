// The HTTP API the conversation pane speaks.
#include <dirent.h>

#include <algorithm>

#include "agentservice/attachments.h"
#include "agentservice/service.h"
#include "core/crypto.h"
#include "core/files.h"

namespace velmdoc::agentservice {
namespace {

using net::ServerRequest;
using net::ServerResponse;
using nlohmann::json;

// Slash commands listed by the capabilities call, each as a name and the description shown beside
// it.
constexpr const char* kCommands[][2] = {{"/compact", "压缩对话上下文"}, {"/clear", "开始新的会话"}};

void Text(ServerResponse& res, int status, const std::string& text) {
  res.SetStatus(status);
  res.SetBody(text, "text/plain; charset=utf-8");
}

// The answer of a failed records call: 409 for a deleted record, 400 for bad input.
void RecordFailure(ServerResponse& res, const core::Error& err) {
  if (err.Is(kErrRecordDeleted)) return Text(res, 409, kErrRecordDeleted.text);
  if (err.Is(core::kErrInvalidArgument)) return Text(res, 400, err.text());
  Text(res, 500, err.text());
}

// Parses without exceptions, so a malformed or empty body gives a discarded value. That value
// fails every is_object() check below and is answered with 400.
json Body(const ServerRequest& req) { return json::parse(req.body(), nullptr, false); }

// Lists skill folders: entries under <profile>/skills whose name does not start with a dot and
// that hold a regular file named SKILL.md. An empty profile_dir gives an empty list instead of
// opening a relative skills folder.
std::vector<std::string> Skills(const std::string& profile_dir) {
  std::vector<std::string> out;
  std::string dir = core::JoinPath(profile_dir, "skills");
  DIR* d = profile_dir.empty() ? nullptr : ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.starts_with(".")) continue;
    if (core::IsRegularFile(core::JoinPath(core::JoinPath(dir, name), "SKILL.md")))
      out.push_back(name);
  }
  ::closedir(d);
  // readdir order is unspecified, so the names are sorted to keep the answer stable.
  std::sort(out.begin(), out.end());
  return out;
}

void Capabilities(ServerResponse& res, const Settings& settings, McpHub& mcp) {
  json commands = json::array();
  for (const auto& c : kCommands) commands.push_back({{"name", c[0]}, {"description", c[1]}});
  res.SetJSON(200, {{"commands", commands},
                    {"skills", Skills(settings.profile_dir)},
                    {"mcpServers", mcp.Names()}});
}

// Keeps only the first multipart field named "file". A later field of that name, and every other
// field, is read but dropped.
void Upload(const ServerRequest& req, ServerResponse& res, const std::string& dir) {
  std::string bytes;
  bool in_file = false, seen = false, too_large = false;
  auto read = req.ReadMultipart(
      [&](const net::MultipartPart& part) {
        in_file = part.name == "file" && !seen;
        seen = seen || in_file;
        return true;
      },
      [&](std::string_view chunk) {
        if (!in_file) return true;
        bytes.append(chunk);
        // Returning false stops the read as soon as the buffered bytes pass kMaxImageBytes, so an
        // oversized upload is never held in full.
        too_large = bytes.size() > kMaxImageBytes;
        return !too_large;
      });
  // Checked before the read result, so a read stopped for size is answered with 413 whatever error
  // the read reports.
  if (too_large) return Text(res, 413, kErrImageTooLarge.text);
  if (!read) return Text(res, 400, read.error().text());
  if (!seen) return Text(res, 400, "the form has no field \"file\"");
  auto id = SaveAttachment(dir, bytes);
  if (!id) {
    // Maps the attachment errors: a rejected type gives 415, an oversized image 413 and anything
    // else 500.
    int status = id.error().Is(kErrImageType) ? 415 : id.error().Is(kErrImageTooLarge) ? 413 : 500;
    return Text(res, status, id.error().text());
  }
  res.SetJSON(200, {{"attachmentId", *id}});
}

// The turn is parsed before streaming starts, so bad input still gets a plain 400. The request
// goes into a shared_ptr captured by value, so the stream callback holds its own reference after
// this function returns.
void Turn(const ServerRequest& req, ServerResponse& res, const TurnDeps& deps) {
  auto parsed = ParseTurnRequest(req.Param("id"), req.body(), deps.settings->models);
  if (!parsed) return Text(res, 400, parsed.error().text());
  auto request = std::make_shared<TurnRequest>(std::move(*parsed));
  res.Stream("application/x-ndjson", [request, &deps](net::StreamWriter& writer) {
    core::Context ctx = core::Context::WithCancel(writer.context());
    // BeginTurn and EndTurn bracket RunTurn, so Interactions holds this turn's ids and context
    // only while it runs; ctx.Cancel() afterwards ends the child context.
    deps.interactions->BeginTurn(request->conversation_id, request->turn_id, ctx);
    EmitEvent emit = [&writer](const json& event) {
      // Writes one event per line (NDJSON). The replace handler substitutes invalid UTF-8 instead
      // of throwing in the middle of the stream.
      return writer.Write(event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    };
    RunTurn(deps, *request, ctx, emit);
    deps.interactions->EndTurn(request->conversation_id, request->turn_id);
    ctx.Cancel();
  });
}

// Both kinds pass the whole body on as the answer. A permission needs a decision of allow or deny,
// and a question needs an object under answers. A 404 means no waiting item matched the id and the
// conversationId.
void Resolve(const ServerRequest& req, ServerResponse& res, Interactions& interactions,
             const std::string& kind) {
  json body = Body(req);
  if (!body.is_object()) return Text(res, 400, "the body is not a JSON object");
  json answer = body;
  if (kind == "permission") {
    std::string decision = body.value("decision", "");
    if (decision != "allow" && decision != "deny")
      return Text(res, 400, "decision must be allow or deny");
  } else if (!body.contains("answers") || !body["answers"].is_object()) {
    return Text(res, 400, "answers must be an object");
  }
  if (!interactions.Resolve(kind, req.Param("id"), body.value("conversationId", ""), answer)) {
    return Text(res, 404, "no such " + kind + " is waiting");
  }
  res.SetJSON(200, json::object());
}

// The records API. Each handler maps a store failure through RecordFailure, so a write to a
// deleted record is answered with 409.
void ResearchRoutes(net::HttpServer& s, RecordStore& store) {
  s.Handle("GET", "/v1/research/state", [&store](const ServerRequest&, ServerResponse& res) {
    auto state = store.State();
    if (!state) return RecordFailure(res, state.error());
    res.SetJSON(200, *state);
  });
  s.Handle("POST", "/v1/research/projects/{id}",
           [&store](const ServerRequest& req, ServerResponse& res) {
             json body = Body(req);
             if (!body.is_object()) return Text(res, 400, "the body is not a JSON object");
             auto saved = store.SaveProject(req.Param("id"), body);
             if (!saved) return RecordFailure(res, saved.error());
             res.SetJSON(200, json::object());
           });
  s.Handle("DELETE", "/v1/research/projects/{id}",
           [&store](const ServerRequest& req, ServerResponse& res) {
             auto deleted = store.DeleteProject(req.Param("id"));
             if (!deleted) return RecordFailure(res, deleted.error());
             // Deletes answer 204 with no body.
             res.SetStatus(204);
           });
  s.Handle("POST", "/v1/research/conversations/{id}",
           [&store](const ServerRequest& req, ServerResponse& res) {
             json body = Body(req);
             if (!body.is_object()) return Text(res, 400, "the body is not a JSON object");
             auto saved = store.SaveConversation(req.Param("id"), body);
             if (!saved) return RecordFailure(res, saved.error());
             res.SetJSON(200, json::object());
           });
  s.Handle("GET", "/v1/research/conversations/{id}",
           [&store](const ServerRequest& req, ServerResponse& res) {
             auto messages = store.Messages(req.Param("id"));
             if (!messages) return RecordFailure(res, messages.error());
             // The messages are returned nested under repository.messages.
             res.SetJSON(200, {{"repository", {{"messages", *messages}}}});
           });
  s.Handle("POST", "/v1/research/conversations/{id}/move",
           [&store](const ServerRequest& req, ServerResponse& res) {
             json body = Body(req);
             if (!body.is_object()) return Text(res, 400, "the body is not a JSON object");
             // A missing projectId is passed on as JSON null rather than rejected.
             auto moved = store.MoveConversation(req.Param("id"), body.value("projectId", json()));
             if (!moved) return RecordFailure(res, moved.error());
             res.SetJSON(200, json::object());
           });
  s.Handle("DELETE", "/v1/research/conversations/{id}",
           [&store](const ServerRequest& req, ServerResponse& res) {
             auto deleted = store.DeleteConversation(req.Param("id"));
             if (!deleted) return RecordFailure(res, deleted.error());
             res.SetStatus(204);
           });
}

// The page calls from its own origin (serve mode or the desktop scheme). Any origin may ask:
// the bearer token is the credential, and no cookie is ever accepted.
void AllowPageOrigins(net::HttpServer& s) {
  s.Use([](const ServerRequest& req, ServerResponse& res) {
    res.SetHeader("Access-Control-Allow-Origin", "*");
    // Only preflights stop here. Every other method goes on to the next handler with the
    // allow-origin header already set.
    if (req.method() != "OPTIONS") return net::Verdict::kNext;
    res.SetHeader("Access-Control-Allow-Methods", "GET, POST, DELETE");
    res.SetHeader("Access-Control-Allow-Headers",
                  "Authorization, Content-Type, X-QORV-App-Key, X-QORV-Instance-ID");
    // Lets the browser cache the preflight answer for 600 seconds.
    res.SetHeader("Access-Control-Max-Age", "600");
    res.SetStatus(204);
    return net::Verdict::kAnswered;
  });
}

}  // namespace

void InstallRoutes(net::HttpServer& s, const Settings& settings, RecordStore& store, McpHub& mcp,
                   Interactions& interactions, const TurnDeps& deps) {
  // Must come before the token check, because a browser's CORS preflight carries no Authorization
  // header and would otherwise get 401.
  AllowPageOrigins(s);
  // The header must match exactly, scheme included: for token T, only "Bearer T" passes.
  std::string expected = "Bearer " + settings.token;
  s.Use([expected](const ServerRequest& req, ServerResponse& res) {
    // The constant-time comparison keeps the time taken from revealing how many leading characters
    // matched.
    if (core::ConstantTimeEquals(req.Header("Authorization"), expected)) return net::Verdict::kNext;
    Text(res, 401, "invalid token");
    return net::Verdict::kAnswered;
  });
  s.Handle("GET", "/v1/capabilities", [&settings, &mcp](const ServerRequest&, ServerResponse& res) {
    Capabilities(res, settings, mcp);
  });
  s.Handle("POST", "/v1/conversations/{id}/turns",
           [&deps](const ServerRequest& req, ServerResponse& res) { Turn(req, res, deps); });
  s.Handle("POST", "/v1/conversations/{id}/interrupt",
           [&interactions](const ServerRequest& req, ServerResponse& res) {
             json body = Body(req);
             // turnId is optional. A missing field, or a body that is not an object, passes an
             // empty string, and this call always answers 200.
             std::string turn = body.is_object() ? body.value("turnId", "") : "";
             interactions.Interrupt(req.Param("id"), turn);
             res.SetJSON(200, json::object());
           });
  // The folder is copied into the lambda by value. The streamed-body handler lets Upload read the
  // multipart body itself.
  std::string uploads = deps.attachments_dir;
  s.HandleStreamedBody(
      "POST", "/v1/conversations/{id}/attachments",
      [uploads](const ServerRequest& req, ServerResponse& res) { Upload(req, res, uploads); });
  s.Handle("POST", "/v1/permissions/{id}/resolve",
           [&interactions](const ServerRequest& req, ServerResponse& res) {
             Resolve(req, res, interactions, "permission");
           });
  s.Handle("POST", "/v1/questions/{id}/resolve",
           [&interactions](const ServerRequest& req, ServerResponse& res) {
             Resolve(req, res, interactions, "question");
           });
  ResearchRoutes(s, store);
}

}  // namespace velmdoc::agentservice

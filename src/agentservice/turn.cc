/*
 * Runs one conversation turn. Run opens or creates the session, compacts the history when it has
 * grown, adds the user's message, and then loops: it calls the model and runs the tool calls of
 * each reply. The loop ends when a reply has no tool call, the step limit is reached, something
 * fails, a permission is denied or the turn is interrupted. Turn holds the history, the tool list
 * and the confinement of attached files for this one turn. Every exit goes through Finish or Fail,
 * which save the history before emitting the last event. Events go through Emit, which cancels the
 * context when the client is gone, so later Stopped checks end the loop.
 */
#include "agentservice/turn.h"

#include <thread>

#include "agentservice/attachments.h"
#include "agentservice/compaction.h"
#include "agentservice/confine.h"
#include "agentservice/tools.h"
#include "core/crypto.h"
#include "core/strings.h"

namespace velmdoc::agentservice {
namespace {

using nlohmann::json;

// Result text given to each tool call that was not allowed, and the final result when a denial
// ends the turn.
constexpr const char* kDeniedText = "用户拒绝了此操作。";
// Used both as the final result and as the tool output when the context ends during a step.
constexpr const char* kInterruptedText = "已停止";

std::string SystemPrompt(const Confinement& files) {
  std::string s =
      "You are Velmpilot, the research assistant of Velmdoc. Answer in the user's language. "
      "Use the tools to read the files the user attached; never guess their content. When an "
      "answer uses a file, cite it with the file name and page, for example (paper.pdf, p. 3).\n";
  // The roots are listed so the model knows which paths the file tools can reach.
  if (files.roots().empty()) return s + "No files are attached.\n";
  s += "Attached files and folders:\n";
  for (const auto& r : files.roots()) s += "- " + r + "\n";
  return s;
}

class Turn {
 public:
  Turn(const TurnDeps& deps, const TurnRequest& req, const core::Context& ctx,
       const EmitEvent& emit)
      : deps_(deps),
        req_(req),
        ctx_(ctx),
        emit_(emit),
        files_(Confinement::FromPaths(req.context_paths)) {}

  void Run() {
    std::string command(core::TrimSpace(req_.prompt));
    // /clear drops the session id, so OpenSession starts a new session with an empty history and
    // the model is never called.
    if (command == "/clear") {
      Emit({{"type", "context_reset"}});
      req_.session_id.clear();
      if (OpenSession()) Finish("已开始新的会话");
      return;
    }
    if (!OpenSession()) return;
    // /compact compacts even below the threshold and then ends the turn without a model call.
    if (command == "/compact") {
      Compact(true);
      return Finish("上下文已压缩");
    }
    // Compaction runs before the new message is appended, so the message just sent is never folded
    // into the summary.
    Compact(false);
    if (!AddUserMessage()) return;
    LoadTools();
    // Each step is one model call plus the tools it asked for; with the default limits that is at
    // most 24 calls.
    for (int step = 0; step < deps_.limits.max_steps; ++step) {
      if (Stopped()) return Finish(kInterruptedText);
      auto reply = CallModel(step);
      if (!reply) {
        Fail(ModelFailureText(reply.error()));
        return;
      }
      // The reply goes into the history before the tools run, so the tool_result message that
      // follows always answers a tool_use already recorded.
      history_.push_back({{"role", "assistant"}, {"content", reply->content}});
      std::vector<json> calls;
      for (const auto& b : reply->content) {
        if (b.value("type", "") == "tool_use") calls.push_back(b);
      }
      // A reply without tool_use blocks is the answer; Finish("") adds no result text to
      // turn_complete.
      if (calls.empty()) return Finish("");
      if (!RunTools(calls)) return;
    }
    // Reached only when every step ended in tool calls.
    Fail("已达到本轮的最大步骤数 (" + std::to_string(deps_.limits.max_steps) + ")");
  }

 private:
  // A false from emit_ means the client went away; cancelling ctx_ makes Stopped true, so the loop
  // ends at its next check even though most callers ignore this return value.
  bool Emit(const json& e) {
    if (!emit_(e)) {
      ctx_.Cancel();
      return false;
    }
    return true;
  }
  bool Stopped() const { return ctx_.IsDone(); }

  // A known session reloads its history. An id the store does not know emits context_reset and
  // falls through to a fresh "ses-" id. A store error fails the turn.
  bool OpenSession() {
    if (!req_.session_id.empty()) {
      auto known = deps_.store->SessionHistory(req_.session_id);
      if (!known) return Fail(known.error().text());
      if (*known) {
        session_id_ = req_.session_id;
        history_ = std::move(**known);
        return Emit({{"type", "session"}, {"sessionId", session_id_}});
      }
      Emit({{"type", "context_reset"}});
    }
    session_id_ = "ses-" + core::NewUUIDv4();
    return Emit({{"type", "session"}, {"sessionId", session_id_}});
  }

  void Compact(bool always) {
    // EstimateTokens is the JSON dump size divided by 4, so with the default 120000 limit
    // compaction starts once the history dumps to more than 480000 bytes.
    if (history_.empty() || (!always && EstimateTokens(history_) <= deps_.limits.context_tokens)) {
      return;
    }
    Emit({{"type", "context_compacting"}});
    history_ = CompactHistory(ctx_, *deps_.model, req_.model, history_);
    Emit({{"type", "context_compacted"}});
  }

  bool AddUserMessage() {
    json content = json::array();
    for (const auto& ref : req_.references) {
      if (!ref.is_object() || !ref.contains("content")) continue;
      content.push_back(
          {{"type", "text"},
           {"text", "Reference \"" + ref.value("title", "") + "\":\n" + ref.value("content", "")}});
    }
    for (const auto& id : req_.attachment_ids) {
      auto block = AttachmentBlock(deps_.attachments_dir, id);
      if (!block) return Fail(block.error().text());
      content.push_back(std::move(*block));
    }
    std::string prompt = req_.prompt;
    if (!files_.roots().empty()) {
      prompt += "\n\n(Attached: ";
      for (std::size_t i = 0; i < files_.roots().size(); ++i) {
        prompt += (i ? ", " : "") + files_.roots()[i];
      }
      prompt += ")";
    }
    content.push_back({{"type", "text"}, {"text", prompt}});
    history_.push_back({{"role", "user"}, {"content", content}});
    return true;
  }

  void LoadTools() {
    tools_ = BuiltinTools();
    std::vector<std::string> problems;
    for (auto& t : deps_.mcp->Tools(ctx_, problems)) tools_.push_back(std::move(t));
    for (const auto& p : problems) Emit({{"type", "notice"}, {"message", p}});
  }

  core::Result<ModelReply> CallModel(int step) {
    // The system prompt is rebuilt and the tool specs are copied in on every call, so each step
    // sends the same tool list.
    ModelCall call{req_.model, SystemPrompt(files_), history_, {}, deps_.limits.max_reply_tokens};
    for (const auto& t : tools_) call.tools.push_back(t.spec);
    // Block ids carry the step number, so the client keeps the text and thinking of different
    // model calls apart.
    std::string text_block = "text-" + std::to_string(step);
    std::string thinking_block = "thinking-" + std::to_string(step);
    // Once text, thinking or a tool start has reached the client, a retry would repeat it, so a
    // streamed failure is returned instead of retried; tool_input and usage do not count.
    bool streamed = false;
    StreamSink sink;
    sink.text = [&](std::string_view t) {
      // text_seen_ outlives the step; Finish uses it to decide whether the result text is still
      // needed.
      streamed = text_seen_ = true;
      Emit({{"type", "text_delta"}, {"blockId", text_block}, {"text", t}});
    };
    sink.thinking = [&](std::string_view t) {
      streamed = true;
      Emit({{"type", "thinking_delta"}, {"blockId", thinking_block}, {"text", t}});
    };
    sink.tool_start = [&](const std::string& id, const std::string& name) {
      streamed = true;
      Emit({{"type", "tool_start"}, {"toolId", id}, {"name", name}, {"input", json::object()}});
    };
    sink.tool_input = [&](const std::string& id, std::string_view partial) {
      Emit({{"type", "tool_input"},
            {"toolId", id},
            {"input", json::object()},
            {"partialJson", partial}});
    };
    sink.usage = [&](std::int64_t in, std::int64_t out) {
      Emit({{"type", "usage"}, {"inputTokens", in}, {"outputTokens", out}});
    };
    // With the defaults the waits are 500, 1000 and 2000 ms, so a failing service gets at most
    // four calls.
    auto backoff = deps_.limits.first_backoff;
    for (int attempt = 0;; ++attempt) {
      auto reply = deps_.model->Complete(ctx_, call, sink);
      // Returns on success, after anything streamed, after the last retry, or for an error
      // RetryableModelError rejects.
      if (reply || streamed || attempt >= deps_.limits.retries ||
          !RetryableModelError(reply.error())) {
        return reply;
      }
      Emit({{"type", "notice"}, {"message", "模型服务暂时不可用，正在重试…"}});
      // A true result from WaitFor is treated as the context ending during the backoff, and the
      // call fails as canceled.
      if (ctx_.WaitFor(backoff)) return core::Fail(core::Error(core::kErrCanceled));
      backoff *= 2;
    }
  }

  std::string ModelFailureText(const core::Error& err) {
    // Any failure after the turn was stopped is reported as an interruption rather than as the
    // model's error.
    if (Stopped()) return kInterruptedText;
    if (err.Is(kErrMalformedToolInput)) return "模型返回的工具参数不是有效的 JSON，本轮已停止";
    return err.text();
  }

  const Tool* FindTool(const std::string& name) const {
    for (const auto& t : tools_) {
      if (t.spec.name == name) return &t;
    }
    return nullptr;
  }

  // Runs the calls of one reply; false when the turn ended (denied or interrupted).
  bool RunTools(const std::vector<json>& calls) {
    // Every tool_use gets a tool_result, even after a denial, so the history keeps one answer per
    // call.
    json results = json::array();
    bool go_on = true;
    for (const auto& call : calls) {
      std::string id = call.value("id", "");
      Emit(
          {{"type", "tool_input"}, {"toolId", id}, {"input", call.value("input", json::object())}});
      // After the first denial go_on is false, and the remaining calls are not run; each gets the
      // denial text as an error result.
      ToolOutput out = go_on ? RunOne(call, go_on) : ToolOutput{kDeniedText, true};
      Emit({{"type", "tool_result"},
            {"toolId", id},
            {"content", out.content},
            {"isError", out.is_error}});
      results.push_back({{"type", "tool_result"},
                         {"tool_use_id", id},
                         {"content", out.content},
                         {"is_error", out.is_error}});
    }
    // All results of one reply go into a single user message.
    history_.push_back({{"role", "user"}, {"content", results}});
    // An interruption is checked before a denial, so it decides the final result when both
    // happened.
    if (Stopped()) return Finish(kInterruptedText), false;
    if (!go_on) return Finish(kDeniedText), false;
    return true;
  }

  ToolOutput RunOne(const json& call, bool& go_on) {
    std::string name = call.value("name", "");
    const Tool* tool = FindTool(name);
    if (!tool) return ToolError("unknown tool " + name);
    json input = call.value("input", json::object());
    // In plan mode Permitted refuses without clearing go_on, so the model is told the change was
    // not made and the turn goes on; a manual denial clears go_on and ends the turn.
    if (tool->needs_permission && !Permitted(*tool, input, go_on)) {
      return ToolError(req_.permission_mode == "plan" ? "计划模式下不执行修改" : kDeniedText);
    }
    // Tools get the turn's context, the attached-file confinement, the app data folder and a
    // callback that puts questions to the user through Ask.
    ToolEnv env{ctx_, &files_, deps_.settings->app_data_dir,
                [this](const json& questions) { return Ask(questions); }};
    ToolOutput out = tool->run(env, input);
    // Output produced while the turn was being stopped is replaced by the interruption text.
    if (Stopped()) return ToolError(kInterruptedText);
    return out;
  }

  bool Permitted(const Tool& tool, const json& input, bool& go_on) {
    // "auto" runs tools without asking and "plan" refuses them without asking; any other mode asks
    // the user.
    if (req_.permission_mode == "auto") return true;
    if (req_.permission_mode == "plan") return false;
    std::string id = deps_.interactions->Open("permission", req_.conversation_id);
    Emit({{"type", "permission_request"},
          {"approvalId", id},
          {"toolName", tool.spec.name},
          {"input", input},
          {"description", tool.spec.description}});
    auto answer = deps_.interactions->Wait(ctx_, id);
    // Anything but an answer with decision "allow", including a Wait failure when the context
    // ends, counts as a denial and ends the turn after this reply's calls.
    bool allowed = answer && answer->value("decision", "") == "allow";
    if (!allowed) go_on = false;
    return allowed;
  }

  core::Result<json> Ask(const json& questions) {
    std::string id = deps_.interactions->Open("question", req_.conversation_id);
    Emit({{"type", "question_request"}, {"questionId", id}, {"questions", questions}});
    // A Wait failure, for example when the turn ends before the user answers, is returned to the
    // tool as the error.
    json answer = TRY(deps_.interactions->Wait(ctx_, id));
    return answer.value("answers", json::object());
  }

  void Save() {
    // Nothing is saved before a session id exists, for example when the store lookup failed.
    if (session_id_.empty()) return;
    core::IgnoreError(deps_.store->SaveSession(session_id_, req_.conversation_id, history_),
                      "a conversation deleted meanwhile keeps no history");
  }

  void Finish(const std::string& result) {
    Save();
    json done = {{"type", "turn_complete"}};
    // The result text is added only when no answer text streamed in this turn, or when the turn
    // was interrupted; a /compact result therefore shows, and Finish("") never adds one.
    if (!result.empty() && (!text_seen_ || result == kInterruptedText)) done["result"] = result;
    // emit_ is called directly because this is the last event and a gone client changes nothing.
    emit_(done);
  }

  bool Fail(const std::string& message) {
    Save();
    emit_({{"type", "error"}, {"message", message}});
    return false;
  }

  // deps_ and emit_ are references; Turn exists only inside RunTurn's call, so the caller's
  // objects outlive it.
  const TurnDeps& deps_;
  // The request is copied because /clear clears its session id.
  TurnRequest req_;
  core::Context ctx_;
  const EmitEvent& emit_;
  Confinement files_;
  std::string session_id_;
  json history_ = json::array();
  std::vector<Tool> tools_;
  bool text_seen_ = false;
};

}  // namespace

void RunTurn(const TurnDeps& deps, const TurnRequest& request, const core::Context& ctx,
             const EmitEvent& emit) {
  Turn(deps, request, ctx, emit).Run();
}

// Four bytes a token: a history that dumps to 4000 bytes counts as 1000 tokens.
std::int64_t EstimateTokens(const nlohmann::json& messages) {
  return static_cast<std::int64_t>(messages.dump().size() / 4);
}

}  // namespace velmdoc::agentservice

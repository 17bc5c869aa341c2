/*
 * Maps runtime names to the Runtime enum and back, checks session IDs, and builds the argument
 * list for one agent turn. TurnArguments chooses between a new and a resumed session only through
 * SessionAbsent and does not validate the ID itself; CheckSessionID is a separate check.
 */
#include "cliagent/arguments.h"

#include "core/gofmt.h"

namespace velmdoc::cliagent {

std::optional<Runtime> ParseRuntime(std::string_view id) {
  if (id == "codex") return Runtime::kCodex;
  if (id == "claude") return Runtime::kClaude;
  return std::nullopt;
}

std::string_view RuntimeID(Runtime runtime) {
  // Any value other than kCodex yields "claude".
  return runtime == Runtime::kCodex ? "codex" : "claude";
}

bool SessionAbsent(std::string_view session_id) {
  return session_id.empty() || session_id == "undefined";
}

core::Status CheckSessionID(std::string_view id) {
  if (SessionAbsent(id)) return core::Ok();
  // The ID is non-empty here because SessionAbsent returned false, so front() has a character to
  // read; the loop below still visits every character rather than stopping early.
  bool ok = id.size() <= 128 && id.front() != '-';
  for (char c : id) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-';
    ok = ok && allowed;
  }
  if (ok) return core::Ok();
  return core::Fail(core::KindErrorf(kErrInvalidSessionID, "agent_cli: invalid session id %q", id));
}

std::vector<std::string> TurnArguments(Runtime runtime, std::string_view session_id) {
  const bool resume = !SessionAbsent(session_id);
  if (runtime == Runtime::kCodex) {
    std::vector<std::string> args{"exec"};
    // The resume pair goes before the flags, so the "-" that reads the prompt stays the last
    // argument.
    if (resume) args.insert(args.end(), {"resume", std::string(session_id)});
    args.insert(args.end(), {"--json", "--skip-git-repo-check", "-"});
    return args;
  }
  std::vector<std::string> args{"-p", "--verbose", "--output-format=stream-json"};
  if (resume) args.insert(args.end(), {"--resume", std::string(session_id)});
  return args;
}

}  // namespace velmdoc::cliagent

// The command line of one turn per agent. The prompt never appears on it: it goes to the CLI's
// standard input, so a prompt that begins with "-" or names a subcommand ("resume", "mcp") is
// never read as one, and no prompt is too long for the command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velmdoc::cliagent {

enum class Runtime { kCodex, kClaude };

inline constexpr core::ErrorKind kErrInvalidSessionID{"agent_cli: invalid session id"};

// "codex" or "claude"; nullopt for anything else.
std::optional<Runtime> ParseRuntime(std::string_view id);
std::string_view RuntimeID(Runtime runtime);

// Empty and "undefined" (what a page sends for a missing value) mean a new session.
bool SessionAbsent(std::string_view session_id);

// A session ID is passed only when it is 1 to 128 letters, digits, ".", "_" or "-" and does
// not begin with "-" (CLIs announce UUIDs); otherwise kErrInvalidSessionID.
core::Status CheckSessionID(std::string_view session_id);

// codex:  exec [resume SESSION] --json --skip-git-repo-check -   (the "-" reads the prompt)
// claude: -p --verbose --output-format=stream-json [--resume SESSION]
std::vector<std::string> TurnArguments(Runtime runtime, std::string_view session_id);

}  // namespace velmdoc::cliagent

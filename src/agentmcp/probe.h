// What listens on the Zotero MCP port: an MCP server that completes the handshake, the
// plug-in's description page, something else, or nothing.
#pragma once

#include <string>
#include <string_view>

namespace velmdoc::agentmcp {

// The endpoint followed by one of the five remarks; never fails.
std::string ProbeMCPEndpoint(int port);

bool IsValidMCPProtocolVersion(std::string_view text);

}  // namespace velmdoc::agentmcp

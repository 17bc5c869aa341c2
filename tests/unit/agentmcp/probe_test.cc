// The probe tells apart nothing listening, the Zotero plug-in's MCP server, and other servers.
#include "agentmcp/probe.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/loopback_server.h"

namespace velmdoc::agentmcp {
namespace {

constexpr const char* kInitialized =
    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{}}})";

TEST(ProbeMCPEndpointTest, TellsApartWhatListens) {
  // With nothing listening on the port, the probe reports the configuration as saved and waiting
  // for Zotero to start.
  int free_port = testing::FreeLoopbackPort();
  EXPECT_EQ(ProbeMCPEndpoint(free_port), "http://127.0.0.1:" + std::to_string(free_port) +
                                             "/mcp (已保存配置，待 Zotero 启动后生效)");

  testing::LoopbackServer zotero;
  std::string session_seen;
  // The fake plug-in answers "initialize" with a session header. Any other POST records the
  // session header it received and answers 202, so the check at 205 shows that the probe's
  // follow-up request carries the session id.
  zotero.server().Post("/mcp",
                       [&session_seen](const httplib::Request& req, httplib::Response& res) {
                         if (req.body.find("\"initialize\"") != std::string::npos) {
                           res.set_header("Mcp-Session-Id", "s-1");
                           res.set_content(kInitialized, "application/json");
                           return;
                         }
                         session_seen = req.get_header_value("Mcp-Session-Id");
                         res.status = 202;
                       });
  zotero.Start();
  EXPECT_EQ(ProbeMCPEndpoint(zotero.port()), zotero.Url("/mcp") + " (已验证 MCP 协议握手成功)");
  EXPECT_EQ(session_seen, "s-1");

  struct Case {
    int get_status;
    std::string get_body;
    std::string remark;
  };
  // Each of these servers answers POST with an event stream carrying empty data, which is never a
  // valid initialize result, so the handshake fails. The GET status then picks the remark: a 200
  // with a body counts as a descriptor endpoint, while a 404 or a redirect counts as not MCP.
  const Case others[] = {
      {200, R"({"name":"velm","endpoint":"/mcp"})", " (检测到 MCP 说明端点，但协议握手未通过)"},
      {404, "not found", " (端口已监听，但非 MCP 服务)"},
      {302, "", " (端口已监听，但非 MCP 服务)"},
  };
  for (const auto& c : others) {
    testing::LoopbackServer other;
    other.server().Post("/mcp", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("event: message\ndata: {}\n\n", "text/event-stream");
    });
    other.server().Get("/mcp", [&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.get_status;
      if (c.get_status == 302) res.set_header("Location", "http://127.0.0.1:9/elsewhere");
      res.set_content(c.get_body, "text/plain");
    });
    other.Start();
    EXPECT_EQ(ProbeMCPEndpoint(other.port()), other.Url("/mcp") + c.remark);
  }
}

TEST(ProbeMCPEndpointTest, ProtocolVersions) {
  // Surrounding spaces are trimmed and "latest" is accepted. A version must be a date written with
  // dashes, and a well-formed date can still be refused, as 1999-11-05 is.
  EXPECT_TRUE(IsValidMCPProtocolVersion(" latest "));
  EXPECT_TRUE(IsValidMCPProtocolVersion("2024-11-05"));
  EXPECT_FALSE(IsValidMCPProtocolVersion("2024/11/05"));
  EXPECT_FALSE(IsValidMCPProtocolVersion("1.0"));
  EXPECT_FALSE(IsValidMCPProtocolVersion("1999-11-05"));
}

}  // namespace
}  // namespace velmdoc::agentmcp

#include "agentmcp/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/gofmt.h"
#include "core/json_parse.h"
#include "core/strings.h"
#include "core/unique_fd.h"
#include "net/http.h"

namespace velmdoc::agentmcp {
namespace {

using nlohmann::json;

constexpr std::chrono::milliseconds kRequestTimeout{600};
constexpr int kConnectTimeoutMs = 200;
constexpr const char* kAccept = "application/json, text/event-stream";
constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
    R"("capabilities":{},"clientInfo":{"name":"Velmdoc","version":"1.0.0"}}})";
constexpr const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

core::Result<net::Response> Send(const std::string& method, const std::string& url,
                                 net::Headers headers, std::string body, std::int64_t limit) {
  net::Request req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.timeout = kRequestTimeout;
  req.follow_redirects = false;
  req.proxy = net::Proxy::Direct();
  req.max_response_bytes = limit;
  req.cut_at_max = true;
  return net::Client().Do(core::Context::Background(), std::move(req));
}

// The reply is rejected for a non-200 status, a jsonrpc other than "2.0", any "error" member, or a
// missing result object.
bool ValidHandshake(const net::Response& resp) {
  if (resp.status != 200) return false;
  json j = core::ParseExternalJSON(resp.body);
  if (!j.is_object() || j.value("jsonrpc", json()) != "2.0" || j.contains("error")) return false;
  auto id = j.find("id");
  if (id == j.end()) return false;
  // The id is read as a string or as its JSON text, then trimmed. So 1, "1" and " 1 " pass, while
  // 1.0 dumps as "1.0" and fails.
  std::string id_text = id->is_string() ? id->get<std::string>() : id->dump();
  if (core::TrimSpace(id_text) != "1") return false;
  auto result = j.find("result");
  if (result == j.end() || !result->is_object()) return false;
  auto caps = result->find("capabilities");
  auto version = result->find("protocolVersion");
  return caps != result->end() && caps->is_object() && version != result->end() &&
         version->is_string() && IsValidMCPProtocolVersion(version->get<std::string>());
}

bool CanConnect(int port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return true;
  if (errno != EINPROGRESS) return false;
  // The non-blocking connect is given up to 200 ms to become writable. SO_ERROR then says whether
  // it succeeded.
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, kConnectTimeoutMs) <= 0) return false;
  int err = 0;
  socklen_t len = sizeof(err);
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

// Besides "latest", only the shape is checked: 10 characters, starting "202", with dashes at
// positions 4 and 7. "2024-11-05" passes and "2024-1-05" fails; the other characters are not
// checked to be digits.
bool IsValidMCPProtocolVersion(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  if (t == "latest") return true;
  return t.size() == 10 && t.starts_with("202") && t[4] == '-' && t[7] == '-';
}

std::string ProbeMCPEndpoint(int port) {
  std::string endpoint = core::Sprintf("http://127.0.0.1:%d/mcp", port);
  auto remark = [&endpoint](const char* format) { return core::Sprintf(format, endpoint); };
  net::Headers json_headers{{"Content-Type", "application/json"}, {"Accept", kAccept}};
  auto init = Send("POST", endpoint, json_headers, kInitialize, 8192);
  if (init && ValidHandshake(*init)) {
    net::Headers h{{"Content-Type", "application/json"}};
    // The session id from the initialize reply is echoed so the notification belongs to the same
    // session.
    if (auto session = init->headers.Get("Mcp-Session-Id")) h.Set("Mcp-Session-Id", *session);
    auto ack = Send("POST", endpoint, h, kInitialized, 8192);
    if (ack && ack->status >= 200 && ack->status < 300) {
      return remark("%s (已验证 MCP 协议握手成功)");
    }
  }
  // This path is also reached when the handshake was valid but the notification got no 2xx answer.
  auto get = Send("GET", endpoint, net::Headers{{"Accept", kAccept}}, "", 2048);
  if (get) {
    const std::string& body = get->body;
    // Only the first 2048 bytes of the body are searched. Either marker, with a 200 status, counts
    // as a description page.
    bool described =
        get->status == 200 && (body.find("\"endpoint\":\"/mcp\"") != std::string::npos ||
                               body.find("MCP") != std::string::npos);
    return remark(described ? "%s (检测到 MCP 说明端点，但协议握手未通过)"
                            : "%s (端口已监听，但非 MCP 服务)");
  }
  // This is reached only when the GET got no HTTP response at all.
  return remark(CanConnect(port) ? "%s (端口已监听，但未响应 HTTP/MCP 协议)"
                                 : "%s (已保存配置，待 Zotero 启动后生效)");
}

}  // namespace velmdoc::agentmcp

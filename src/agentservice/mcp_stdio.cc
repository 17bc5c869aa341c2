// JSON-RPC over a child's standard input and output, one message per line.
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "agentservice/mcp.h"
#include "agentservice/wait.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "platform/process.h"

namespace velmdoc::agentservice {
namespace {

using nlohmann::json;

// Cap of 16 << 20 = 16,777,216 bytes on text held without a newline; once the buffer is past it,
// ReadLoop stops and the transport closes.
constexpr std::size_t kMaxLine = 16 << 20;

class StdioTransport : public McpTransport {
 public:
  explicit StdioTransport(platform::Process process) : process_(std::move(process)) {
    // The thread starts in the body, after every member is constructed, so ReadLoop never touches
    // an unbuilt mutex or map.
    reader_ = std::thread([this] { ReadLoop(); });
  }

  ~StdioTransport() override {
    // Kill comes before join because the reader is blocked in read on the child's output and
    // returns only once that output ends.
    process_.Kill();
    if (reader_.joinable()) reader_.join();
    core::IgnoreError(process_.Wait(std::chrono::seconds(2)), "the tree was killed");
  }

  core::Result<json> Request(const core::Context& ctx, const json& msg) override {
    // The key is the id's JSON text, so the number 1 and the string "1" are different keys. msg
    // must carry an "id", or at() throws.
    std::string id = msg.at("id").dump();
    {
      std::lock_guard lock(mu_);
      if (closed_) return core::Fail(core::Error("MCP server exited"));
      // The slot is registered before the write, because Deliver drops any reply whose id has no
      // slot.
      waiting_[id] = std::nullopt;
    }
    if (auto sent = Send(msg); !sent) {
      Forget(id);
      return core::Fail(sent.error());
    }
    std::unique_lock lock(mu_);
    // Wakes once the reader has filled this id's slot or has closed.
    WaitOrDone(ctx, mu_, cv_, lock, [&] { return closed_ || waiting_[id].has_value(); });
    std::optional<json> answer = std::move(waiting_[id]);
    // The slot is erased on every outcome, and an answer that arrived just before closing still
    // wins over the exit error.
    waiting_.erase(id);
    lock.unlock();
    if (answer) return std::move(*answer);
    if (ctx.IsDone()) return core::Fail(ctx.Cause().value_or(core::Error(core::kErrCanceled)));
    return core::Fail(core::Error("MCP server exited"));
  }

  core::Status Notify(const core::Context&, const json& msg) override { return Send(msg); }

 private:
  core::Status Send(const json& msg) {
    // A separate write mutex keeps whole lines from interleaving between callers without holding
    // mu_, which Deliver needs, during a blocking write.
    std::lock_guard lock(write_mu_);
    std::string line = msg.dump() + "\n";
    return core::WriteAll(process_.StdinFd(), line, "MCP server input");
  }

  void Forget(const std::string& id) {
    std::lock_guard lock(mu_);
    waiting_.erase(id);
  }

  void ReadLoop() {
    std::string buffer;
    char chunk[8192];
    for (;;) {
      ssize_t n = ::read(process_.StdoutFd(), chunk, sizeof chunk);
      // End of file or a read error ends the loop.
      if (n <= 0 || buffer.size() > kMaxLine) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      // Every complete line is delivered; an unterminated tail waits in the buffer for the next
      // read.
      while ((nl = buffer.find('\n')) != std::string::npos) {
        Deliver(buffer.substr(0, nl));
        buffer.erase(0, nl + 1);
      }
    }
    std::lock_guard lock(mu_);
    // Closing wakes every waiting Request, which then fails with "MCP server exited".
    closed_ = true;
    cv_.notify_all();
  }

  void Deliver(const std::string& line) {
    json msg = json::parse(line, nullptr, false);
    // Only responses pass: unparsable lines, messages without an id and messages with a "method"
    // are dropped.
    if (!msg.is_object() || !msg.contains("id") || msg.contains("method")) return;
    std::lock_guard lock(mu_);
    auto it = waiting_.find(msg["id"].dump());
    // A reply nobody waits for, such as one arriving after its Request gave up, is discarded.
    if (it == waiting_.end()) return;
    it->second = std::move(msg);
    cv_.notify_all();
  }

  platform::Process process_;
  std::thread reader_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::optional<json>> waiting_;  // guarded by mu_
  bool closed_ = false;                                 // guarded by mu_
};

}  // namespace

core::Result<std::unique_ptr<McpTransport>> StartStdioTransport(const McpServerConfig& config,
                                                                const std::string& working_dir) {
  platform::Process p = platform::Command(config.command, config.args);
  std::vector<std::string> env;
  for (auto& entry : platform::CurrentEnvironment()) {
    // Inherited variables whose name the config sets are dropped, then the config's are appended:
    // {"PATH":"/x"} replaces "PATH=/usr/bin" with "PATH=/x".
    if (!config.env.contains(entry.substr(0, entry.find('=')))) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : config.env) env.push_back(k + "=" + v);
  p.options().env = std::move(env);
  p.options().working_dir = working_dir;
  p.options().std_in = platform::Stdio::Pipe();
  p.options().std_out = platform::Stdio::Pipe();
  // Standard error is discarded, so only stdout carries protocol lines.
  p.options().std_err = platform::Stdio::Null();
  if (auto started = p.Start(); !started) {
    return core::Fail(core::Errorf("start %s: %w", config.command, started.error()));
  }
  return std::unique_ptr<McpTransport>(new StdioTransport(std::move(p)));
}

}  // namespace velmdoc::agentservice

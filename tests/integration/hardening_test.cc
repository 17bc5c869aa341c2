// Attacks on the real executable in browser mode, the way a hostile local program would make
// them: bodies and heads that should cost memory or threads, and JSON nested to blow the stack.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/fixtures.h"
#include "support/raw_http.h"
#include "support/serve_line.h"
#include "support/temp_dir.h"

namespace velmdoc {
namespace {

using namespace std::chrono_literals;

// Finds the line starting with key and a colon, such as "VmHWM:  12345 kB". std::stol skips the
// spaces and stops at " kB", giving 12345. The result is -1 when no such line exists.
long StatusKiB(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Opens nest around a single 1. For example, Nested(2, "[", "]") gives "[[1]]".
std::string Nested(std::size_t depth, const std::string& open, const std::string& close) {
  std::string out;
  out.reserve(depth * (open.size() + close.size()) + 1);
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += "1";
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

// Each test gets its own serve process in a temp home. The port and token come from its first
// stdout line.
class HardeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = testing::ServeEnvironment(home_.path());
    proc_.emplace(platform::Command(VELMDOC_BINARY, {"--serve"}));
    proc_->options().env = env;
    proc_->options().std_out = platform::Stdio::Pipe();
    ASSERT_TRUE(proc_->Start());
    const std::string line = testing::ReadLine(proc_->StdoutFd());
    auto address = testing::ParseServeLine(line);
    ASSERT_TRUE(address) << line;
    port_ = address->port;
    token_ = address->token;
  }
  void TearDown() override {
    if (proc_ && !proc_->Status()) proc_->Kill();
  }

  // Every line in extra must end in \r\n. The trailing \r\n closes the head, so a body can follow
  // directly.
  std::string Head(const std::string& method, const std::string& path,
                   const std::string& extra) const {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
           extra + "\r\n";
  }
  std::string Bearer() const { return "Authorization: Bearer " + token_ + "\r\n"; }

  // Sends the head, then up to `body_bytes` of chunked filler until the server stops reading.
  int ChunkedStatus(const std::string& head, std::size_t body_bytes) {
    testing::RawConn conn(port_);
    EXPECT_TRUE(conn.ok());
    conn.Send(head);
    // The hex size 10000 is 0x10000 bytes, which matches the loop step. For 200u << 20 (200 MiB)
    // that is up to 3200 chunks. Sending stops early once the server stops reading.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    for (std::size_t sent = 0; sent < body_bytes; sent += 0x10000) {
      if (!conn.Send(chunk)) break;
    }
    return testing::StatusOf(conn.ReadAll(30s));
  }

  // Alive needs both a status from a fresh unauthenticated request and no exit of the process.
  bool Alive() {
    return testing::StatusOf(testing::Exchange(port_, Head("GET", "/", ""), 10s)) != 0 &&
           !proc_->Status();
  }

  testing::TempHome home_;
  std::optional<platform::Process> proc_;
  int port_ = 0;
  std::string token_;
};

TEST_F(HardeningTest, OversizedBodiesAreRefusedWithoutMemory) {
  const int pid = proc_->Pid();
  const std::string chunked = "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n";
  // Without the token nothing of the body may be kept: peak RSS stays where it was.
  const long before = StatusKiB(pid, "VmHWM");
  ASSERT_GT(before, 0);
  EXPECT_EQ(ChunkedStatus(Head("POST", "/bridge/call", chunked), 200u << 20), 401);
  // The head announces 300 MiB but sends no body, so the refusal has to come from the length
  // alone.
  EXPECT_EQ(testing::StatusOf(testing::Exchange(
                port_, Head("POST", "/bridge/call", "Content-Length: 314572800\r\n"))),
            413);
  const long after = StatusKiB(pid, "VmHWM");
  // 16 * 1024 KiB allows 16 MiB of growth, far below the 200 MiB sent.
  EXPECT_LT(after - before, 16 * 1024)
      << "peak RSS grew from " << before << " to " << after << " KiB";

  // With the token a chunked body is cut off at the cap.
  EXPECT_EQ(ChunkedStatus(Head("POST", "/bridge/call", Bearer() + chunked), 200u << 20), 413);
  EXPECT_TRUE(Alive());
}

TEST_F(HardeningTest, HeadsThatCostTooMuchAreRefused) {
  std::string many;
  // Ten thousand small headers keep the head large without any single header being long.
  for (int i = 0; i < 10000; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(testing::StatusOf(testing::Exchange(port_, Head("GET", "/", many))), 431);

  // More clients sending their heads slowly than there are workers.
  std::vector<std::unique_ptr<testing::RawConn>> slow;
  // Each head lacks its closing blank line, and the connections stay open in slow. A fresh request
  // must still get 200 within 2 s.
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<testing::RawConn>(port_));
    slow.back()->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  std::string answer = testing::Exchange(port_, Head("GET", "/", ""), 2s);
  EXPECT_EQ(testing::StatusOf(answer), 200) << answer.substr(0, 200);
}

TEST_F(HardeningTest, DeeplyNestedJSONIsRefusedAndTheProcessStays) {
  const std::string deep_array = Nested(100000, "[", "]");
  const std::string deep_object = Nested(100000, "{\"a\":", "}");
  struct Case {
    const char* name;
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"call with deep arguments", "/bridge/call",
       R"({"method":"App.GetConfig","args":[)" + deep_array + "]}"},
      {"SaveConfig with a deep object", "/bridge/call",
       R"({"method":"App.SaveConfig","args":[)" + deep_object + "]}"},
      {"emit with deep data", "/bridge/emit", R"({"name":"x","data":)" + deep_object + "}"},
      {"emit with deep array data", "/bridge/emit", R"({"name":"x","data":)" + deep_array + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = Head("POST", c.path,
                               Bearer() + "Content-Type: application/json\r\nContent-Length: " +
                                   std::to_string(c.body.size()) + "\r\n") +
                          c.body;
    int status = testing::StatusOf(testing::Exchange(port_, request));
    // Any 4xx passes; a 5xx or no answer does not.
    EXPECT_GE(status, 400);
    EXPECT_LT(status, 500);
    // ASSERT ends the test at the first case that takes the process down, since later cases would
    // only fail to connect.
    ASSERT_TRUE(Alive());
  }
}

}  // namespace
}  // namespace velmdoc

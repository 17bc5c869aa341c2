#include "logging/sentry/error_reporter.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <regex>
#include <streambuf>
#include <thread>

#include "core/time.h"

namespace velmdoc::logging {
namespace {

TEST(ErrorReporterTest, ParsesDSNs) {
  struct Case {
    const char* dsn;
    bool ok;
  };
  const Case cases[] = {
      {"https://abc123@o1.ingest.example/42", true},
      {"http://abc123@127.0.0.1:9000/sub/path/42", true},
      {"https://abc123:legacysecret@sentry.example/7/", true},
      {"https://sentry.example/42", false},          // no key
      {"https://@sentry.example/42", false},         // empty key
      {"https://abc123@sentry.example/", false},     // no project
      {"https://abc123@sentry.example", false},      // no project
      {"https://abc123@/42", false},                 // no host
      {"ftp://abc123@sentry.example/42", false},     // scheme
      {"abc123@sentry.example/42", false},           // no scheme
      {"https://abc123@sentry.example/4?2", false},  // not a project id
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto r = ErrorReporter::Create(c.dsn);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_TRUE(core::Is(r.error(), kErrInvalidDSN));
      EXPECT_EQ(r.error().text().find("abc123"), std::string::npos) << r.error().text();
    }
  }
}

// A stream buffer that records the stack when the (exported, mangled) library code of
// std::ostream calls back into it.
class StackRecordingBuf : public std::streambuf {
 public:
  std::vector<StackFrame> stack;

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    stack = CurrentStack();
    return n;
  }
};

// The stack as seen from inside a function, and the address that function returns to.
struct Probed {
  std::vector<StackFrame> stack;
  std::uintptr_t return_address;
};

__attribute__((noinline)) Probed Probe(int skip) {
  Probed p{CurrentStack(skip), reinterpret_cast<std::uintptr_t>(__builtin_return_address(0))};
  return p;
}

TEST(ErrorReporterTest, CurrentStackStartsAtTheCallerAndSkipsFrames) {
  Probed all = Probe(0);
  ASSERT_GE(all.stack.size(), 3u);
  // Frame 0 lies in Probe, frame 1 is where Probe returns to.
  EXPECT_EQ(all.stack[1].address, all.return_address);
  EXPECT_FALSE(all.stack[0].module.empty());

  Probed skipped = Probe(1);
  ASSERT_EQ(skipped.stack.size(), all.stack.size() - 1);
  EXPECT_EQ(skipped.stack[0].address, skipped.return_address);
}

TEST(ErrorReporterTest, CurrentStackNamesLibraryFramesDemangled) {
  StackRecordingBuf buf;
  std::ostream out(&buf);
  out.write("x", 1);
  bool found = false;
  for (const auto& f : buf.stack) {
    // Demangled from _ZNSo5writeEPKcl.
    found = found || (f.function == "std::ostream::write(char const*, long)" &&
                      f.module.find("libstdc++") != std::string::npos);
  }
  EXPECT_TRUE(found);
}

class ErrorReporterServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One request per connection, so stopping never waits on an idle kept-alive one.
    server_.set_keep_alive_max_count(1);
    server_.Post(R"(/sub/api/(\d+)/store/)",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(mu_);
                   project_ = req.matches[1];
                   auth_ = req.get_header_value("X-Sentry-Auth");
                   content_type_ = req.get_header_value("Content-Type");
                   body_ = req.body;
                   res.status = status_;
                   res.set_content("{}", "application/json");
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    httplib::Client probe("127.0.0.1", port_);
    ASSERT_TRUE(probe.Get("/ready-probe"));  // the accept loop runs, so stop() will end it
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  std::string Dsn() const {
    return "http://pubkey1@127.0.0.1:" + std::to_string(port_) + "/sub/42";
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;                                  // guarded by mu_
  std::string project_, auth_, content_type_, body_;  // guarded by mu_
};

TEST_F(ErrorReporterServerTest, PostsAMessageEventWithItsStack) {
  auto reporter = ErrorReporter::Create(Dsn());
  ASSERT_TRUE(reporter.has_value()) << reporter.error().text();
  const std::vector<StackFrame> stack = {
      {"inner()", "/opt/velmdoc/velmdoc", 0x1010},
      {"middle()", "/usr/lib/libfoo.so", 0x2020},
      {"", "", 0xabc},
  };
  auto sent = (*reporter)->CaptureMessage("pdftranslator: engine crashed \"x\"", stack);
  ASSERT_TRUE(sent.has_value()) << sent.error().text();

  std::lock_guard lock(mu_);
  EXPECT_EQ(project_, "42");
  EXPECT_EQ(auth_, "Sentry sentry_version=7, sentry_client=velmdoc/1.2.20, sentry_key=pubkey1");
  EXPECT_EQ(content_type_, "application/json");
  auto event = nlohmann::json::parse(body_);
  EXPECT_TRUE(
      std::regex_match(event.at("event_id").get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(core::ParseRFC3339(event.at("timestamp").get<std::string>()).has_value());
  EXPECT_EQ(event.at("platform"), "native");
  EXPECT_EQ(event.at("level"), "error");
  EXPECT_EQ(event.at("release"), "velmdoc@1.2.20");
  EXPECT_EQ(event.at("message").at("formatted"), "pdftranslator: engine crashed \"x\"");
  const auto& frames = event.at("threads").at("values").at(0).at("stacktrace").at("frames");
  ASSERT_EQ(frames.size(), 3u);
  // Outermost first.
  EXPECT_EQ(frames[0].at("instruction_addr"), "0xabc");
  EXPECT_FALSE(frames[0].contains("function"));
  EXPECT_EQ(frames[1].at("function"), "middle()");
  EXPECT_EQ(frames[1].at("package"), "/usr/lib/libfoo.so");
  EXPECT_EQ(frames[2].at("function"), "inner()");
  EXPECT_EQ(frames[2].at("instruction_addr"), "0x1010");
}

TEST_F(ErrorReporterServerTest, ServerErrorIsAnError) {
  {
    std::lock_guard lock(mu_);
    status_ = 500;
  }
  auto reporter = ErrorReporter::Create(Dsn());
  ASSERT_TRUE(reporter.has_value());
  auto sent = (*reporter)->CaptureMessage("boom", CurrentStack());
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(core::Is(sent.error(), kErrReportRejected)) << sent.error().text();
}

TEST(ErrorReporterUnreachableTest, UnreachableServiceIsAnError) {
  // Port 9 (discard) on loopback has no listener here.
  auto reporter = ErrorReporter::Create("http://k@127.0.0.1:9/1");
  ASSERT_TRUE(reporter.has_value());
  auto sent = (*reporter)->CaptureMessage("boom", {});
  EXPECT_FALSE(sent.has_value());
}

}  // namespace
}  // namespace velmdoc::logging

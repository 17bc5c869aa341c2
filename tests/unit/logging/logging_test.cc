/*
 * Tests the process-wide logging layer. Init sets up one shared logger, and later Init calls are
 * ignored, even when the first one failed, until Shutdown clears it. Debug, Info, Warn and Error
 * go through that logger and do nothing before Init or after a failed Init. ERROR lines are also
 * echoed to standard error, which StderrCapture redirects into a file for checking. The tests also
 * cover how InitSentry reports success or failure, and the stamped lines StdLog and StdLogf write.
 * The fixture calls Shutdown before and after each test so no logger leaks between them.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include "logging/sentry/sentry.h"
#include "logging/std_log.h"
#include "stderr_capture.h"
#include "support/temp_dir.h"

namespace velmdoc::logging {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 20s;

// The "YYYY/MM/DD HH:MM:SS " prefix that StdLog puts before each line it writes to standard error.
const char kStdStamp[] = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Each test starts with no process-wide logger and leaves none behind.
class ProcessLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { Shutdown(); }
  void TearDown() override { Shutdown(); }

  // Flushes first, since lines are written later than the call that logs them.
  std::string LogText(const std::string& log_dir) {
    EXPECT_TRUE(Flush(kBound));
    return testing::ReadAll(log_dir + "/velmdoc.log");
  }

  testing::TempDir dir_;
};

TEST_F(ProcessLoggerTest, LevelFunctionsBeforeInitDoNothing) {
  Debug("before d");
  Info("before i", {"k", "v"});
  Warn("before w");
  Error("before e");
  // With no logger, Flush still reports success.
  EXPECT_TRUE(Flush(kBound));

  // None of these folders exist yet; Init creates the whole path.
  std::string log_dir = dir_.Join("profile/.velmdoc/logs");
  Init(log_dir);
  std::string text = LogText(log_dir);
  EXPECT_EQ(text.find("before"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO] logging.cc:"), std::string::npos) << text;
  // The last line records the full path of the opened file.
  EXPECT_TRUE(text.ends_with(" logging: initialized path=\"" + log_dir + "/velmdoc.log\"\n"))
      << text;
}

TEST_F(ProcessLoggerTest, InitCreatesAPrivateFolder) {
  mode_t old_mask = ::umask(022);
  std::string log_dir = dir_.Join("a/b/logs");
  Init(log_dir);
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat(log_dir.c_str(), &st), 0);
  // The folder is created private, 0700, despite the umask that would leave 0755.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ProcessLoggerTest, LevelFunctionsRecordTheirCallersFileAndLine) {
  std::string log_dir = dir_.Join("logs");
  Init(log_dir);
  // The Warn call must sit on the next line, since its recorded line is compared against this
  // value.
  const int line = __LINE__ + 1;
  Warn("w", {"a", "1", "b"});
  std::string text = LogText(log_dir);
  EXPECT_TRUE(text.ends_with("[WARN] logging_test.cc:" + std::to_string(line) + " w a=\"1\"\n"))
      << text;
}

TEST_F(ProcessLoggerTest, SecondInitOpensNoOtherFile) {
  std::string first = dir_.Join("first");
  std::string second = dir_.Join("second");
  Init(first);
  Init(second);
  Info("after both");
  // The second Init is ignored completely; it does not even create its folder.
  EXPECT_FALSE(std::filesystem::exists(second));
  std::string text = LogText(first);
  EXPECT_NE(text.find(" after both\n"), std::string::npos);
}

TEST_F(ProcessLoggerTest, FailedInitLeavesTheLoggerOffAndIsNotRetried) {
  // A regular file at "file", so "file/logs" cannot be created.
  testing::WriteAll(dir_.Join("file"), "x");
  struct Case {
    const char* name;
    std::string log_dir;
    std::string want;  // on standard error, after the time stamp
    const char* retry_dir;
  };
  testing::TempDir taken;
  // A directory occupies the log file's name, so opening it as a file fails.
  ASSERT_EQ(::mkdir(taken.Join("velmdoc.log").c_str(), 0755), 0);
  const Case cases[] = {
      {"folder cannot be made", dir_.Join("file/logs"),
       "logging: cannot create log dir " + dir_.Join("file/logs") + ": ", "retry-a"},
      {"file cannot be opened", taken.path(),
       "logging: cannot open log file " + taken.Join("velmdoc.log") + ": open " +
           taken.Join("velmdoc.log") + ": ",
       "retry-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shutdown clears the once-only state, so each case's first Init runs again.
    Shutdown();
    StderrCapture capture(dir_.Join("stderr"));
    Init(c.log_dir);
    Error("dropped");  // no logger: not even echoed
    std::string good = dir_.Join(c.retry_dir);
    Init(good);  // Init ran once already
    std::string err = capture.Finish();
    // Init failures are written to standard error with the StdLog stamp.
    EXPECT_TRUE(std::regex_search(err, std::regex(std::string("^") + kStdStamp))) << err;
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    EXPECT_EQ(err.find("dropped"), std::string::npos) << err;
    // The retried folder is never created, showing that the second Init did nothing.
    EXPECT_FALSE(std::filesystem::exists(good));
  }
}

TEST_F(ProcessLoggerTest, ErrorIsEchoedToStandardError) {
  std::string log_dir = dir_.Join("logs");
  Init(log_dir);
  StderrCapture capture(dir_.Join("stderr"));
  Error("pdftranslator: job failed", {"job", "j1"});
  Warn("not echoed");
  std::string err = capture.Finish();
  std::string text = LogText(log_dir);
  ASSERT_TRUE(err.ends_with(" pdftranslator: job failed job=\"j1\"\n")) << err;
  // The echo is byte-identical to the file line, so it is found verbatim in the log text.
  EXPECT_NE(text.find(err), std::string::npos);
  EXPECT_EQ(err.find("not echoed"), std::string::npos);
}

TEST_F(ProcessLoggerTest, InitSentryBeforeInitOnlyComplains) {
  StderrCapture capture(dir_.Join("stderr"));
  InitSentry("http://127.0.0.1:9/1");
  std::string err = capture.Finish();
  EXPECT_TRUE(std::regex_match(
      err, std::regex(std::string("^") + kStdStamp + "logging: InitSentry called before Init\n$")))
      << err;
}

TEST_F(ProcessLoggerTest, InitSentryLogsItsOutcome) {
  struct Case {
    const char* endpoint;
    const char* want;
  };
  const Case cases[] = {
      {"http://key@127.0.0.1:9/1", "[INFO] sentry.cc:"},
      {"not a dsn", "[ERROR] sentry.cc:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Shutdown();
    testing::TempDir dir;
    Init(dir.path());
    StderrCapture capture(dir_.Join("stderr"));
    InitSentry(c.endpoint);
    std::string err = capture.Finish();
    std::string text = LogText(dir.path());
    // Searching from size-2 skips the final newline to find the one before it. For "a\nb\n" (size
    // 4), rfind gives 1 and the substring is "b\n".
    std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_NE(last.find(c.want), std::string::npos) << last;
    if (std::string(c.want).find("ERROR") != std::string::npos) {
      EXPECT_NE(last.find(" sentry init failed error=\""), std::string::npos) << last;
      // The failure is logged at ERROR, so its echo equals the last file line.
      EXPECT_EQ(err, last);
    } else {
      EXPECT_TRUE(last.ends_with(" sentry: enabled\n")) << last;
      EXPECT_EQ(err, "");
    }
  }
}

TEST(StdLogTest, PrefixesLocalDateAndTimeAndEndsEachLineOnce) {
  testing::TempDir dir;
  StderrCapture capture(dir.Join("stderr"));
  // printf-style formatting. StdLog adds a newline only when the message lacks one, so each line
  // ends exactly once.
  StdLogf("translate: %s on port %d", "service ready", 8080);
  StdLog("already ended\n");
  std::string err = capture.Finish();
  EXPECT_TRUE(std::regex_match(
      err, std::regex(std::string("^") + kStdStamp + "translate: service ready on port 8080\n" +
                      kStdStamp + "already ended\n$")))
      << err;
}

}  // namespace
}  // namespace velmdoc::logging

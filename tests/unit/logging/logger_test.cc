/*
 * Tests the file Logger. Each test opens it in a temporary folder and sends lines through Log. It
 * then calls Flush with a bound, calls Shutdown or destroys the logger before reading velmdoc.log
 * back, because lines are queued and written later. The checks cover the line layout, the minimum
 * level, file modes, size-based rotation, drops when the queue is full, interleaving across
 * threads, and calls made after Shutdown. The reporting tests hand a RecordingSink to
 * EnableReporting. The sink shares a Reports object with the test, so the test can block, fail and
 * observe the reporter after the logger owns the sink.
 */
#include "logging/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/signal.h"
#include "support/temp_dir.h"

namespace velmdoc::logging {
namespace {

using namespace std::chrono_literals;
// Upper bound for every Flush and wait in these tests. A stalled writer or reporter then fails an
// assertion instead of hanging the run.
constexpr auto kBound = 20s;

// getline drops the final newline without making an empty element. So "a\nb\n" gives two lines and
// an empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sorted so tests can index the result: "velmdoc.log" is a prefix of any rotated name, so it
// always comes first.
std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// EXPECT rather than ASSERT because a function that returns a value cannot use ASSERT. Callers
// ASSERT on the nullptr instead. The streamed error() is only evaluated when the expectation
// fails, that is, when there is no value.
std::unique_ptr<Logger> OpenOrDie(const std::string& dir, LoggerOptions options = {}) {
  auto logger = Logger::Open(dir, options);
  EXPECT_TRUE(logger.has_value()) << logger.error().text();
  return logger ? std::move(*logger) : nullptr;
}

// "YYYY-MM-DD HH:MM:SS" of a Unix time shifted by `offset` seconds, as UTC.
std::string ShiftedStamp(std::time_t t, int offset) {
  // The offset is added before gmtime_r, so the UTC rendering equals the wall clock of a zone that
  // many seconds east. For example, 00:30:00 UTC with 8*3600 gives "08:30:00". The fields are
  // fixed width, so these strings compare in time order.
  std::time_t shifted = t + offset;
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &tm);
  return buf.data();
}

// Sets TZ for the scope and makes the C library read it again.
class ScopedZone {
 public:
  // tzset makes localtime and strftime see the new TZ value, which they would otherwise keep from
  // an earlier read.
  explicit ScopedZone(const char* tz) : env_("TZ", tz) { tzset(); }
  ~ScopedZone() { tzset(); }

 private:
  testing::ScopedEnv env_;
};

TEST(LoggerTest, LineFormatCarriesLocalTimeLevelCallerAndQuotedPairs) {
  ScopedZone zone("XST-8");  // eight hours east of UTC, no zone files needed
  testing::TempDir dir;
  LoggerOptions options;
  // A plain file stands in for standard error so the echoed bytes can be read back after the
  // logger is done.
  int err_fd = ::open(dir.Join("stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  options.stderr_fd = err_fd;
  auto logger = OpenOrDie(dir.path(), options);
  ASSERT_NE(logger, nullptr);

  std::time_t before = std::time(nullptr);
  // The six Log calls follow on consecutive lines, so entry i must report line base + 1 + i.
  // Inserting a line between here and the last call shifts every expectation.
  const int base = __LINE__;
  // The trailing key "b" has no value and is left out of the line.
  logger->Log(Level::kWarn, "x", {"a", "1", "b"});
  logger->Log(Level::kDebug, "plain");
  // Values of mixed types all come out as quoted text; bool prints as "true".
  logger->Log(Level::kInfo, "counts", {"n", 42, "size", std::size_t{7}, "neg", -3L, "ok", true});
  logger->Log(Level::kError, "failed", {"error", core::Error("open \"a\": denied")});
  // Tab, newline and the control byte are written as backslash escapes, so the record stays on one
  // line. The multibyte characters pass through as they are.
  logger->Log(Level::kInfo, "escapes", {"v", "tab\there\nnl 中文 \x01"});
  logger->Log(Level::kInfo, "lone", {"only"});
  ASSERT_TRUE(logger->Flush(kBound));
  std::time_t after = std::time(nullptr);
  ::close(err_fd);

  struct Want {
    const char* level;
    const char* tail;
  };
  const Want want[] = {
      {"WARN", R"(x a="1")"},
      {"DEBUG", "plain"},
      {"INFO", R"(counts n="42" size="7" neg="-3" ok="true")"},
      {"ERROR", R"(failed error="open \"a\": denied")"},
      {"INFO", R"(escapes v="tab\there\nnl 中文 \x01")"},
      {"INFO", "lone"},
  };
  std::vector<std::string> lines = Lines(testing::ReadAll(logger->file_path()));
  ASSERT_EQ(lines.size(), std::size(want));
  // The capture keeps the seconds-resolution stamp for comparison. The three-digit milliseconds
  // must be present but are not compared.
  const std::regex stamp(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.\d{3} )");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, stamp));
    // before and after bracket the logging at whole-second resolution. Shifting both by eight
    // hours checks that the stamp uses the zone set above rather than UTC.
    EXPECT_GE(m[1].str(), ShiftedStamp(before, 8 * 3600));
    EXPECT_LE(m[1].str(), ShiftedStamp(after, 8 * 3600));
    std::string rest = lines[i].substr(m[0].length());
    EXPECT_EQ(rest, std::string("[") + want[i].level +
                        "] logger_test.cc:" + std::to_string(base + 1 + i) + " " + want[i].tail);
  }
  // Only the ERROR line is echoed, byte for byte.
  EXPECT_EQ(testing::ReadAll(dir.Join("stderr")), lines[3] + "\n");
}

TEST(LoggerTest, LevelsBelowTheMinimumAreNotWritten) {
  testing::TempDir dir;
  // The minimum is inclusive: WARN and ERROR are kept, while DEBUG and INFO are discarded.
  auto logger = OpenOrDie(dir.path(), LoggerOptions{.level = Level::kWarn, .stderr_fd = -1});
  ASSERT_NE(logger, nullptr);
  logger->Log(Level::kDebug, "d");
  logger->Log(Level::kInfo, "i");
  logger->Log(Level::kWarn, "w");
  logger->Log(Level::kError, "e");
  ASSERT_TRUE(logger->Flush(kBound));
  std::vector<std::string> lines = Lines(testing::ReadAll(logger->file_path()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[WARN]"), std::string::npos);
  EXPECT_NE(lines[1].find("[ERROR]"), std::string::npos);
}

TEST(LoggerTest, AppendsToAnExistingFileAndKeepsLogFilesPrivate) {
  testing::TempDir dir;
  testing::WriteAll(dir.Join("velmdoc.log"), "earlier\n");
  // A mode looser than 0600 on the existing file, to show that opening narrows it.
  ASSERT_EQ(::chmod(dir.Join("velmdoc.log").c_str(), 0644), 0);  // as an older run left it
  {
    auto logger = OpenOrDie(dir.path());
    ASSERT_NE(logger, nullptr);
    logger->Log(Level::kInfo, "later");
  }  // destruction writes what is queued
  // Read only after the scope closes, so the destructor has written the queued "later" line.
  std::vector<std::string> lines = Lines(testing::ReadAll(dir.Join("velmdoc.log")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier");
  EXPECT_TRUE(lines[1].ends_with(" later"));
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("velmdoc.log").c_str(), &st), 0);
  // The existing file is appended to and also gets 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  testing::TempDir fresh;
  // Under umask 022 a file created with mode 0666 would show 0644. Expecting 0600 therefore shows
  // that the logger asks for no group or other bits. The mask is process-wide, so it is restored
  // straight after Open.
  mode_t old_mask = ::umask(022);
  auto logger = OpenOrDie(fresh.path());
  ::umask(old_mask);
  ASSERT_NE(logger, nullptr);
  ASSERT_EQ(::stat(logger->file_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LoggerTest, OpenFailsForAMissingFolder) {
  testing::TempDir dir;
  // Open does not create the folder; a missing one is reported as kErrNotExist.
  auto logger = Logger::Open(dir.Join("missing"));
  ASSERT_FALSE(logger.has_value());
  EXPECT_TRUE(logger.error().Is(core::kErrNotExist)) << logger.error().text();
}

TEST(LoggerTest, RotatesOnceTheFileIsLargerThanTheLimit) {
  testing::TempDir dir;
  // Each line is about 90 bytes: the first two fit under 150, the third finds the file larger.
  auto logger = OpenOrDie(dir.path(), LoggerOptions{.max_size = 150});
  ASSERT_NE(logger, nullptr);
  const std::string pad(40, 'p');
  // The same clock as the logger's: time() is coarse and can lag it by a tick.
  auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
  std::time_t before = now();
  logger->Log(Level::kInfo, "one " + pad);
  logger->Log(Level::kInfo, "two " + pad);
  logger->Log(Level::kInfo, "three " + pad);
  ASSERT_TRUE(logger->Flush(kBound));
  std::time_t after = now();

  std::vector<std::string> names = FileNames(dir.path());
  // Exactly one rotation happens: the live file plus one rotated copy.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "velmdoc.log");
  const std::string& rotated = names[1];
  ASSERT_TRUE(std::regex_match(rotated, std::regex(R"(velmdoc\.log\.\d{8}-\d{6})"))) << rotated;
  // The suffix is the local time of rotation.
  auto local_name = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    std::array<char, 32> buf{};
    std::strftime(buf.data(), buf.size(), "velmdoc.log.%Y%m%d-%H%M%S", &tm);
    return std::string(buf.data());
  };
  // The name carries fixed-width fields, so string order is time order. The bounds therefore place
  // the rotation between the two clock reads.
  EXPECT_GE(rotated, local_name(before));
  EXPECT_LE(rotated, local_name(after));

  std::vector<std::string> old_lines = Lines(testing::ReadAll(dir.Join(rotated)));
  // The size is checked before each write. The first line goes into an empty file (about 90
  // bytes), and the second goes in at about 90, which is not over 150. The third finds about 180
  // and rotates first, so the old file keeps two lines.
  ASSERT_EQ(old_lines.size(), 2u);
  EXPECT_TRUE(old_lines[0].ends_with(" one " + pad));
  EXPECT_TRUE(old_lines[1].ends_with(" two " + pad));
  std::vector<std::string> new_lines = Lines(testing::ReadAll(dir.Join("velmdoc.log")));
  ASSERT_EQ(new_lines.size(), 1u);
  EXPECT_TRUE(new_lines[0].ends_with(" three " + pad));
}

TEST(LoggerTest, DefaultLimitIsTenMiBAndOnlyLargerFilesRotate) {
  // Ten times 1024 * 1024 bytes. The cases sit exactly on the limit and one byte over it.
  constexpr std::size_t kTenMiB = 10'485'760;
  struct Case {
    std::size_t existing;
    bool rotates;
  };
  // Equal to the limit does not rotate, one byte more does: the comparison is strictly greater.
  for (const Case& c : {Case{kTenMiB, false}, Case{kTenMiB + 1, true}}) {
    SCOPED_TRACE(c.existing);
    testing::TempDir dir;
    testing::WriteAll(dir.Join("velmdoc.log"), std::string(c.existing, 'o'));
    auto logger = OpenOrDie(dir.path());
    ASSERT_NE(logger, nullptr);
    logger->Log(Level::kInfo, "next");
    ASSERT_TRUE(logger->Flush(kBound));

    std::vector<std::string> names = FileNames(dir.path());
    std::string current = testing::ReadAll(dir.Join("velmdoc.log"));
    if (!c.rotates) {
      EXPECT_EQ(names, std::vector<std::string>{"velmdoc.log"});
      // Without rotation the new line is appended after the existing bytes.
      EXPECT_GT(current.size(), c.existing);
      continue;
    }
    ASSERT_EQ(names.size(), 2u);
    // The rotated file keeps the earlier content byte for byte, and the new file starts with just
    // the one line.
    EXPECT_EQ(std::filesystem::file_size(dir.Join(names[1])), c.existing);
    EXPECT_EQ(Lines(current).size(), 1u);
    EXPECT_TRUE(current.ends_with(" next\n"));
  }
}

TEST(LoggerTest, FullQueueDropsLinesWithoutBlockingTheCaller) {
  testing::TempDir dir;
  // A pipe nobody reads yet stands in for a disk that stalls: the writer blocks on it.
  std::string path = dir.Join("velmdoc.log");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Opening a FIFO write-only blocks until a reader exists. Opening the read end first,
  // non-blocking, lets the logger's Open return.
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ::fcntl(reader, F_SETPIPE_SZ, 4096);
  auto logger = OpenOrDie(dir.path());
  ASSERT_NE(logger, nullptr);

  // About 1.5 MB of lines against a 1024-line queue and a 4096-byte pipe. Most lines must be
  // dropped, and the loop returning at all shows that Log did not wait for the stalled writer.
  constexpr std::size_t kLines = 3000;
  const std::string message(500, 'm');
  for (std::size_t i = 0; i < kLines; ++i) logger->Log(Level::kInfo, message);

  ::fcntl(reader, F_SETFL, 0);
  std::size_t received = 0;
  // Counts newline bytes, retrying reads cut by a signal. read returns 0 once Shutdown closes the
  // write end, which ends the thread.
  std::thread drain([&] {
    std::array<char, 65536> buf;
    while (true) {
      ssize_t n = ::read(reader, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      received += static_cast<std::size_t>(std::count(buf.data(), buf.data() + n, '\n'));
    }
  });
  logger->Shutdown();  // writes what the queue holds, then closes the pipe
  drain.join();
  ::close(reader);
  // The queue holds 1024 lines, the pipe a few more: the rest were dropped.
  EXPECT_GE(received, Logger::kQueueCapacity);
  // The upper slack covers the lines that fit in the small pipe before the writer blocked.
  // Anything near 3000 would mean nothing was dropped.
  EXPECT_LT(received, Logger::kQueueCapacity + 64);
}

TEST(LoggerTest, ConcurrentCallersNeverInterleaveLines) {
  testing::TempDir dir;
  auto logger = OpenOrDie(dir.path());
  ASSERT_NE(logger, nullptr);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;  // 800 lines fit the queue, so none may be dropped
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each line carries its thread number and index, so lost or duplicated lines show in the
        // per-thread counts.
        logger->Log(Level::kInfo, "tick", {"thread", t, "i", i});
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(logger->Flush(kBound));
  std::vector<std::string> lines = Lines(testing::ReadAll(logger->file_path()));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // The pattern anchors the whole line, so a line mixed from two calls fails to match. A single \d
  // is enough because kThreads is below ten.
  const std::regex shape(
      R"re(^\S+ \S+ \[INFO\] logger_test\.cc:\d+ tick thread="(\d)" i="\d+"$)re");
  std::array<int, kThreads> per_thread{};
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    ++per_thread[std::stoi(m[1].str())];
  }
  for (int count : per_thread) EXPECT_EQ(count, kPerThread);
}

TEST(LoggerTest, LinesAfterShutdownAreDroppedQuietly) {
  testing::TempDir dir;
  auto logger = OpenOrDie(dir.path(), LoggerOptions{.stderr_fd = -1});
  ASSERT_NE(logger, nullptr);
  logger->Log(Level::kInfo, "kept");
  logger->Shutdown();
  // Logging after Shutdown, even at ERROR, writes nothing and must not fail.
  logger->Log(Level::kError, "late");
  EXPECT_TRUE(logger->Flush(kBound));
  // A second Shutdown is allowed and leaves the single "kept" line.
  logger->Shutdown();
  std::vector<std::string> lines = Lines(testing::ReadAll(dir.Join("velmdoc.log")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" kept"));
}

// Records what the logger reports; the test keeps the shared state after the logger owns the sink.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;     // guarded by mu
  std::vector<std::size_t> stack_sizes;  // guarded by mu
  core::OneShot entered;                 // set on the first Send
  core::OneShot release;                 // Send waits for it when `block` is set
  // Read by Send on the reporter's thread. Tests set it before EnableReporting, so the sink sees
  // the final value.
  bool block = false;
  // A message equal to this makes Send throw before recording anything.
  std::string throw_on;

  // Returns false if fewer than n messages arrive within kBound, so a lost report fails instead of
  // hanging.
  bool WaitForCount(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kBound, [&] { return messages.size() >= n; });
  }
  // Returns a copy taken under mu, safe to inspect while the reporter may still be running.
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu);
    return messages;
  }
};

class RecordingSink : public ReportSink {
 public:
  explicit RecordingSink(std::shared_ptr<Reports> reports) : reports_(std::move(reports)) {}
  // entered is set before any blocking, so a test waiting on it knows the reporter thread is
  // inside Send. Throwing before the record means a failed message never appears in messages.
  void Send(const std::string& message, const std::vector<StackFrame>& stack) override {
    reports_->entered.Set();
    if (reports_->block) reports_->release.WaitFor(kBound);
    if (message == reports_->throw_on) throw std::runtime_error("sink failed");
    {
      std::lock_guard lock(reports_->mu);
      reports_->messages.push_back(message);
      reports_->stack_sizes.push_back(stack.size());
    }
    reports_->cv.notify_all();
  }

 private:
  // Shared ownership keeps Reports alive after the logger destroys the sink, so the test can still
  // read it.
  std::shared_ptr<Reports> reports_;
};

TEST(LoggerReportingTest, ErrorGoesOnceToFileStderrAndReporterWithoutItsPairs) {
  testing::TempDir dir;
  int err_fd = ::open(dir.Join("stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  auto logger = OpenOrDie(dir.path(), LoggerOptions{.stderr_fd = err_fd});
  ASSERT_NE(logger, nullptr);
  auto reports = std::make_shared<Reports>();

  // Logged before a sink exists, so it reaches the file and standard error but is never reported.
  logger->Log(Level::kError, "early");  // reporting is still off
  logger->EnableReporting(std::make_unique<RecordingSink>(reports));
  EXPECT_TRUE(logger->reporting());
  logger->Log(Level::kError, "boom", {"job", "j1"});
  // WARN is not reported; only ERROR lines go to the sink.
  logger->Log(Level::kWarn, "careful");
  logger->Log(Level::kError, "end");
  // Reports arrive from another thread, so the test waits for both before flushing and shutting
  // down.
  ASSERT_TRUE(reports->WaitForCount(2));
  ASSERT_TRUE(logger->Flush(kBound));
  logger->Shutdown();
  ::close(err_fd);

  // Only the message text is sent; the job pair is in the file line but not in the report.
  EXPECT_EQ(reports->Messages(), (std::vector<std::string>{"boom", "end"}));
  // Each report carries a non-empty stack.
  for (std::size_t size : reports->stack_sizes) EXPECT_GT(size, 0u);
  std::vector<std::string> lines = Lines(testing::ReadAll(dir.Join("velmdoc.log")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[1].ends_with(R"( boom job="j1")"));
  // All three ERROR lines are echoed, including the one before reporting started. The WARN line at
  // index 2 is not.
  EXPECT_EQ(testing::ReadAll(dir.Join("stderr")),
            lines[0] + "\n" + lines[1] + "\n" + lines[3] + "\n");
}

TEST(LoggerReportingTest, BusyReporterDropsInsteadOfBlockingCallers) {
  testing::TempDir dir;
  auto logger = OpenOrDie(dir.path(), LoggerOptions{.stderr_fd = -1});
  ASSERT_NE(logger, nullptr);
  auto reports = std::make_shared<Reports>();
  reports->block = true;
  logger->EnableReporting(std::make_unique<RecordingSink>(reports));

  logger->Log(Level::kError, "first");
  ASSERT_TRUE(reports->entered.WaitFor(kBound));  // the reporter is now stuck in Send
  // While Send is held, only kReportQueueCapacity of these fit the report queue and the rest are
  // dropped. Log itself keeps returning.
  for (int i = 0; i < 100; ++i) logger->Log(Level::kError, "e" + std::to_string(i));
  reports->release.Set();

  // The report already inside Send plus a full queue. The queue keeps the earliest entries, so the
  // last one received is e(capacity - 1).
  const std::size_t accepted = 1 + Logger::kReportQueueCapacity;
  ASSERT_TRUE(reports->WaitForCount(accepted));
  ASSERT_TRUE(logger->Flush(kBound));
  logger->Shutdown();
  std::vector<std::string> got = reports->Messages();
  ASSERT_EQ(got.size(), accepted);
  EXPECT_EQ(got.front(), "first");
  EXPECT_EQ(got.back(), "e" + std::to_string(Logger::kReportQueueCapacity - 1));
  // Every line still reached the file.
  EXPECT_EQ(Lines(testing::ReadAll(dir.Join("velmdoc.log"))).size(), 101u);
}

TEST(LoggerReportingTest, AFailingReportDoesNotStopLaterOnes) {
  testing::TempDir dir;
  auto logger = OpenOrDie(dir.path(), LoggerOptions{.stderr_fd = -1});
  ASSERT_NE(logger, nullptr);
  auto reports = std::make_shared<Reports>();
  reports->throw_on = "bad";
  logger->EnableReporting(std::make_unique<RecordingSink>(reports));
  logger->Log(Level::kError, "bad");
  logger->Log(Level::kError, "good");
  // The throw on "bad" must not stop the reporter, so "good" still arrives and is the only one
  // recorded.
  ASSERT_TRUE(reports->WaitForCount(1));
  logger->Shutdown();
  EXPECT_EQ(reports->Messages(), std::vector<std::string>{"good"});
}

}  // namespace
}  // namespace velmdoc::logging

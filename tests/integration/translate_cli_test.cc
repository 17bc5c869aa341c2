// "velmdoc translate" end to end: the real executable, HOME in a temp folder, the fake engine as
// the translation engine. The first run finds no instance and starts browser mode itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "core/files.h"
#include "integration/pdf_serve_client.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace velmdoc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// One line of "velmdoc translate" output: job id, path, and an optional note.
struct JobLine {
  std::string id;
  std::string path;
  std::string note;
};

std::vector<JobLine> JobLines(const std::string& out) {
  std::vector<JobLine> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string s; std::getline(fields, s, '\t');) f.push_back(s);
    if (f.size() == 2 || (f.size() == 3 && f[2] == "(already queued)")) {
      lines.push_back({f[0], f[1], f.size() == 3 ? f[2] : ""});
    }
  }
  return lines;
}

class TranslateCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg = config::DefaultConfig();
    cfg.APIBaseURL = "http://127.0.0.1:9/";
    cfg.TranslationCustom = true;
    cfg.TranslationBaseURL = "http://127.0.0.1:9/v1";
    cfg.TranslationAPIKey = "sk-test-translation-key";
    cfg.TranslationModel = "test-model";
    cfg.TranslationModels = {"test-model"};
    ASSERT_TRUE(config::Save(cfg));
    // Every job waits in the engine until its job folder holds "release".
    ASSERT_TRUE(
        core::WriteFileAtomic(work_.Join("engine-control.json"), R"({"waitForRelease": true})"));

    // a.pdf, nested/b.pdf, a link to a.pdf, a link loop, a text file named .pdf, a text file.
    const std::string dir = work_.Join("papers");
    ASSERT_TRUE(core::MakeDirs(dir + "/nested/deeper"));
    testing::WriteAll(dir + "/a.pdf", testing::SmallPDF("first"));
    testing::WriteAll(dir + "/nested/deeper/b.PDF", testing::SmallPDF("second"));
    testing::WriteAll(dir + "/fake.pdf", "not a PDF at all");
    testing::WriteAll(dir + "/notes.txt", "notes");
    ASSERT_EQ(::symlink("..", (dir + "/nested/loop").c_str()), 0);
    ASSERT_EQ(::symlink(dir.c_str(), (dir + "/nested/deeper/up").c_str()), 0);
    ASSERT_EQ(::symlink((dir + "/a.pdf").c_str(), (dir + "/link.pdf").c_str()), 0);
  }

  void TearDown() override {
    // The instance the first run started is not our child: end it through its discovery record.
    std::string discovery = home_.Join(".velmdoc/pdfmathtranslate-connection.json");
    json record = json::parse(core::ReadFile(discovery).value_or(""), nullptr, false);
    if (record.is_object() && record["pid"].is_number_integer()) {
      int pid = record["pid"].get<int>();
      ::kill(pid, SIGTERM);
      int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) ::kill(pid, SIGKILL);
        ::close(fd);
      }
    }
    // Engines the instance started (their own process groups) go with the control file's mark.
    std::string events = core::ReadFile(work_.Join("engine-control.json.events")).value_or("");
    std::istringstream lines(events);
    for (std::string line; std::getline(lines, line);) {
      json e = json::parse(line, nullptr, false);
      if (e.is_object() && e.value("event", "") == "start" && e["pid"].is_number_integer()) {
        ::kill(e["pid"].get<int>(), SIGKILL);
      }
    }
  }

  RunResult Translate(std::vector<std::string> args) {
    args.insert(args.begin(), "translate");
    auto proc = platform::Command(VELMDOC_BINARY, args);
    proc.options().env =
        testing::FakeEngineEnvironment(home_.path(), work_.Join("engine-control.json"));
    proc.options().std_out = platform::Stdio::File(work_.Join("out.txt"));
    proc.options().std_err = platform::Stdio::File(work_.Join("err.txt"));
    RunResult r;
    if (!proc.Start()) return r;
    auto status = proc.Wait(300s);
    if (!status) {
      proc.Kill();
      return r;
    }
    r.code = status->code;
    r.out = testing::ReadAll(work_.Join("out.txt"));
    r.err = testing::ReadAll(work_.Join("err.txt"));
    return r;
  }

  void Release(const std::string& job_id) {
    testing::WriteAll(home_.Join(".velmdoc/jobs/" + job_id + "/release"), "");
  }

  testing::TempHome home_;
  testing::TempDir work_;
};

TEST_F(TranslateCliTest, FolderGivesOneJobPerRealPDFOnceAndWaitFollowsThemToTheEnd) {
  const std::string dir = work_.Join("papers");
  RunResult first = Translate({dir});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  std::vector<JobLine> jobs = JobLines(first.out);
  ASSERT_EQ(jobs.size(), 2u) << first.out;
  EXPECT_EQ(jobs[0].path, dir + "/a.pdf");
  EXPECT_EQ(jobs[1].path, dir + "/nested/deeper/b.PDF");
  EXPECT_NE(jobs[0].id, jobs[1].id);
  EXPECT_NE(first.err.find("started Velmdoc"), std::string::npos) << first.err;

  // While they wait, a second run names the same jobs and adds none.
  RunResult second = Translate({dir, dir + "/a.pdf"});
  ASSERT_EQ(second.code, 0) << second.err;
  std::vector<JobLine> again = JobLines(second.out);
  ASSERT_EQ(again.size(), 2u) << second.out;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(again[i].id, jobs[i].id);
    EXPECT_EQ(again[i].note, "(already queued)");
  }

  // Asked for, the same file is queued once more.
  RunResult forced = Translate({"--again", dir + "/a.pdf"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  std::vector<JobLine> extra = JobLines(forced.out);
  ASSERT_EQ(extra.size(), 1u) << forced.out;
  EXPECT_EQ(extra[0].note, "");
  EXPECT_NE(extra[0].id, jobs[0].id);

  // From now on the engine works without holding; the jobs it holds or will hold are let go.
  ASSERT_TRUE(core::WriteFileAtomic(work_.Join("engine-control.json"), "{}"));
  for (const auto& j : jobs) Release(j.id);
  Release(extra[0].id);
  // A job may already have ended by the time this run looks (then it is queued anew): either
  // way the run follows one job per PDF of the folder to completion.
  RunResult waited = Translate({"--wait", dir});
  ASSERT_EQ(waited.code, 0) << waited.out << waited.err;
  for (const std::string pdf : {"/a.pdf", "/nested/deeper/b.PDF"}) {
    EXPECT_NE(waited.out.find("\tcompleted\t100%\t" + dir + pdf + "\n"), std::string::npos)
        << waited.out;
  }
}

TEST_F(TranslateCliTest, NothingToTranslateIsAnErrorWithoutStartingAnything) {
  RunResult r = Translate({work_.Join("papers/notes.txt"), work_.Join("missing.pdf")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("notes.txt: not a PDF file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("missing.pdf: not found"), std::string::npos) << r.err;
  EXPECT_FALSE(core::Exists(home_.Join(".velmdoc/pdfmathtranslate-connection.json")));
  RunResult usage = Translate({});
  EXPECT_EQ(usage.code, 2);
  EXPECT_NE(usage.err.find("usage: velmdoc translate"), std::string::npos);
}

}  // namespace
}  // namespace velmdoc

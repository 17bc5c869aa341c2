// The index file only saves reading at start-up: whatever happened to it, or to the jobs behind
// its back, the module's listing is what reading every job.json gives once start-up has
// checked what it took from the index.
#include "pdftranslator/index_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <unordered_set>

#include "pdftranslator/module.h"
#include "unit/pdftranslator/control_fakes.h"

namespace velmdoc::pdftranslator {
namespace {

namespace fs = std::filesystem;
using testing::ControlFixture;
using velmdoc::testing::ReadAll;
using velmdoc::testing::WriteAll;

const core::Context kBg = core::Context::Background();

std::vector<std::string> Forms(const std::vector<ListedJob>& jobs) {
  std::vector<std::string> out;
  for (const ListedJob& job : jobs) out.push_back(job.id + " " + std::string(job.encoded));
  return out;
}

std::vector<std::string> Forms(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const Job& job : jobs) out.push_back(job.ID() + " " + EncodeJob(job));
  return out;
}

// Sets the file's modification time to one well before now.
void Backdate(const std::string& path) {
  struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class IndexFileTest : public ::testing::Test, public ControlFixture {
 public:
  std::string IndexPath() const { return root() + "/" + kIndexFileName; }

  // A few finished jobs and one queued, with an index file that describes them.
  void Populate() {
    CreateWithStatus("completed");
    CreateWithStatus("failed");
    CreateWithStatus("cancelled");
    CreateWithStatus("queued");
    WriteIndexAfterTheJobs();
  }

  // An entry counts only when its job.json is older than the index; a job written in the same
  // clock tick as the index is re-read, so the jobs are dated back first.
  void WriteIndexAfterTheJobs() {
    BackdateJobs();
    auto all = json_store()->List(kBg);
    ASSERT_TRUE(all) << all.error().text();
    std::vector<ListedJob> listed;
    for (const Job& job : *all) listed.push_back(ListJob(job));
    ASSERT_TRUE(json_store()->WriteIndex(kBg, listed));
  }

  // Dates every job.json back, so the index written next trusts them all.
  void BackdateJobs() {
    for (const auto& entry : fs::directory_iterator(root())) {
      if (fs::exists(entry.path() / "job.json")) Backdate((entry.path() / "job.json").string());
    }
  }

  // A module started on the jobs root holds exactly what reading every job.json gives, once
  // it has checked what it took from the index file; it announces every job that differs from
  // the index. Returns the ids announced, leaving out the queued job it runs.
  std::set<std::string> ExpectStartSeesDisk() {
    std::set<std::string> queued;
    auto before = json_store()->List(kBg);
    for (const Job& job : *before) {
      if (job.Status == Status::kQueued) queued.insert(job.ID());
    }
    const bool runs = !queued.empty();
    Module module(Deps());
    auto sub = module.Subscribe(64);
    EXPECT_TRUE(module.Start(kBg));
    // Once the run waits in the engine, nothing writes while the listings are compared.
    if (runs) {
      EXPECT_TRUE(worker()->NextStarted());
    }
    // The check of what start-up took from the index has been taken in.
    EXPECT_TRUE(module.IndexChecked().WaitFor(testing::kWait));
    auto listed = module.List(kBg);
    EXPECT_TRUE(listed);
    if (listed) {
      EXPECT_EQ(Forms(*listed), Forms(*json_store()->List(kBg)));
    }
    EXPECT_TRUE(module.Close());
    std::set<std::string> announced;
    while (auto job = sub.events->TryPop()) {
      if (!queued.contains(job->ID())) announced.insert(job->ID());
    }
    return announced;
  }

  // Start-up takes every finished job from the index unread, and its check finds nothing.
  void ExpectIndexDescribesDisk() {
    auto reconciled = json_store()->Reconcile(kBg);
    ASSERT_TRUE(reconciled) << reconciled.error().text();
    EXPECT_FALSE(reconciled->index_stale);
    std::unordered_set<std::string> known;
    std::size_t finished = 0;
    for (const ListedJob& job : reconciled->jobs) {
      known.insert(job.id);
      finished += IsTerminal(job.status);
    }
    EXPECT_EQ(reconciled->unchecked.stamps.size(), finished);
    EXPECT_EQ(Forms(reconciled->jobs), Forms(*json_store()->List(kBg)));
    auto drift = json_store()->CheckIndexed(kBg, reconciled->unchecked, known);
    ASSERT_TRUE(drift);
    EXPECT_TRUE(drift->jobs.empty());
    EXPECT_TRUE(drift->gone.empty());
  }
};

TEST_F(IndexFileTest, MissingDamagedOrStaleIndexIsRebuiltAndNothingIsLost) {
  struct Case {
    const char* name;
    std::function<void(IndexFileTest&)> damage;
    bool read_at_start;  // the index cannot be used at all
    int announced;       // jobs announced as found different from the index
  };
  const Case cases[] = {
      {"missing", [](IndexFileTest& t) { fs::remove(t.IndexPath()); }, true, 0},
      {"truncated",
       [](IndexFileTest& t) { fs::resize_file(t.IndexPath(), fs::file_size(t.IndexPath()) / 2); },
       true, 0},
      {"one byte changed",
       [](IndexFileTest& t) {
         std::string data = ReadAll(t.IndexPath());
         data[data.size() / 2] ^= 1;
         WriteAll(t.IndexPath(), data);
       },
       true, 0},
      {"not an index", [](IndexFileTest& t) { WriteAll(t.IndexPath(), "{}\n"); }, true, 0},
      {"a link",
       [](IndexFileTest& t) {
         fs::rename(t.IndexPath(), t.root() + "/../elsewhere");
         fs::create_symlink(t.root() + "/../elsewhere", t.IndexPath());
       },
       true, 0},
      {"job deleted behind it",
       [](IndexFileTest& t) {
         fs::remove_all(t.root() + "/" + t.json_store()->List(kBg)->at(0).ID());
       },
       false, 0},
      {"job created behind it", [](IndexFileTest& t) { t.CreateWithStatus("completed"); }, false,
       1},
      {"finished job changed behind it",
       [](IndexFileTest& t) {
         Job job = t.json_store()->List(kBg)->at(0);
         job.Status = Status::kFailed;
         ASSERT_TRUE(t.json_store()->Save(kBg, job));
       },
       false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::remove(root() + "/../elsewhere");
    Populate();
    ExpectIndexDescribesDisk();
    std::string index_before = ReadAll(IndexPath());
    c.damage(*this);
    // Whatever the writes above did to the index file, it is as the case left it.
    if (!c.read_at_start && !fs::exists(IndexPath())) WriteAll(IndexPath(), index_before);
    BackdateJobs();
    EXPECT_EQ(json_store()->Reconcile(kBg)->index_stale, c.read_at_start);
    EXPECT_EQ(ExpectStartSeesDisk().size(), static_cast<std::size_t>(c.announced));
    // Closing wrote it again: it describes the listing once more.
    BackdateJobs();
    ExpectIndexDescribesDisk();
  }
}

TEST_F(IndexFileTest, JobChangedBehindTheIndexIsSeenEvenWithAnOlderTimestamp) {
  Populate();
  std::string index = ReadAll(IndexPath());
  Job job = json_store()->List(kBg)->at(0);
  ASSERT_EQ(job.Status, Status::kCompleted);
  job.Progress.Detail = "changed by someone else";
  ASSERT_TRUE(json_store()->Save(kBg, job));
  // Put back behind the store's back, and the job older than it: only the file's identity
  // tells the job changed.
  WriteAll(IndexPath(), index);
  Backdate(root() + "/" + job.ID() + "/job.json");
  EXPECT_EQ(ExpectStartSeesDisk(), std::set<std::string>{job.ID()});
}

// The check scans beside the sequence: a job the scheduler created or wrote meanwhile is
// current, and taking it in as drift would put a running job back in the queue.
TEST_F(IndexFileTest, JobsWrittenWhileTheCheckScansAreLeftToTheScheduler) {
  CreateWithStatus("completed");
  Job failed = CreateWithStatus("failed");
  WriteIndexAfterTheJobs();
  core::OneShot scanning, release;
  hook_store()->SetBeforeScan([&] {
    scanning.Set();
    release.WaitFor(testing::kWait);
  });
  Module module(Deps());
  auto sub = module.Subscribe(64);
  ASSERT_TRUE(module.Start(kBg));
  ASSERT_TRUE(scanning.WaitFor(testing::kWait));
  ASSERT_TRUE(module.Retry(kBg, failed.ID()));
  ASSERT_TRUE(worker()->NextStarted());
  std::string added = module.Submit(kBg, Request())->ID();
  release.Set();
  ASSERT_TRUE(module.IndexChecked().WaitFor(testing::kWait));

  EXPECT_EQ(json_store()->Get(kBg, failed.ID())->Status, Status::kAnalyzing);
  EXPECT_EQ(json_store()->Get(kBg, added)->Status, Status::kQueued);
  EXPECT_EQ(testing::DrainStatuses(*sub.events),
            (std::vector<std::string>{"queued", "analyzing", "queued"}));
  EXPECT_TRUE(module.Close());
}

TEST_F(IndexFileTest, FirstJobWriteAfterTheIndexRemovesIt) {
  struct Case {
    const char* name;
    std::function<void(IndexFileTest&)> write;
  };
  const Case cases[] = {
      {"save",
       [](IndexFileTest& t) {
         Job job = t.json_store()->List(kBg)->at(0);
         job.Progress.Detail = "changed";
         ASSERT_TRUE(t.json_store()->Save(kBg, job));
       }},
      {"create", [](IndexFileTest& t) { ASSERT_TRUE(t.json_store()->Create(kBg, t.Request())); }},
      {"delete",
       [](IndexFileTest& t) {
         ASSERT_TRUE(t.json_store()->Delete(kBg, t.json_store()->List(kBg)->at(0).ID()));
       }},
      {"start-up requeueing a run",
       [](IndexFileTest& t) {
         Job job = t.json_store()->List(kBg)->at(3);
         ASSERT_EQ(job.Status, Status::kQueued);
         fs::remove(t.IndexPath());
         job.Status = Status::kTranslating;
         ASSERT_TRUE(t.json_store()->Save(kBg, job));
         t.WriteIndexAfterTheJobs();
         ASSERT_TRUE(fs::exists(t.IndexPath()));
         auto reconciled = t.json_store()->Reconcile(kBg);
         ASSERT_TRUE(reconciled);
         EXPECT_EQ(reconciled->changed, std::set<std::string>{job.ID()});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    Populate();
    ASSERT_TRUE(fs::exists(IndexPath()));
    c.write(*this);
    // A crash from here on must not leave an index that the jobs no longer match.
    EXPECT_FALSE(fs::exists(IndexPath()));
  }
}

TEST_F(IndexFileTest, CrashBetweenJobWriteAndIndexWriteIsHarmless) {
  CreateWithStatus("completed");
  Job cancelled = CreateWithStatus("cancelled");
  std::string early_index;
  {
    Module module(Deps());
    ASSERT_TRUE(module.Start(kBg));
    ASSERT_TRUE(module.Close());
    early_index = ReadAll(IndexPath());
  }
  std::vector<std::string> after;
  {
    Module module(Deps());
    auto sub = module.Subscribe(64);
    ASSERT_TRUE(module.Start(kBg));
    std::string added = module.Submit(kBg, Request())->ID();
    // The first job write took the index file away: a crash now leaves none to mislead.
    EXPECT_FALSE(fs::exists(IndexPath()));
    ASSERT_TRUE(testing::AwaitEvent(*sub.events, testing::JobIs(added, "analyzing")));
    ASSERT_TRUE(module.Cancel(kBg, added));
    ASSERT_TRUE(testing::AwaitEvent(*sub.events, testing::JobIs(added, "cancelled")));
    ASSERT_TRUE(module.Delete(kBg, cancelled.ID()));
    ASSERT_TRUE(module.Close());
    after = Forms(*json_store()->List(kBg));
    ASSERT_NE(ReadAll(IndexPath()), early_index);
  }
  // The old index put back behind the store's back, as if the process had died after those
  // job writes and before its index write without removing it.
  WriteAll(IndexPath(), early_index);
  Module module(Deps());
  ASSERT_TRUE(module.Start(kBg));
  // The check of what start-up took from the index has been taken in.
  ASSERT_TRUE(module.IndexChecked().WaitFor(testing::kWait));
  auto listed = module.List(kBg);
  ASSERT_TRUE(listed);
  EXPECT_EQ(Forms(*listed), after);
  EXPECT_EQ(listed->size(), 2u);
  ASSERT_TRUE(module.Close());
}

}  // namespace
}  // namespace velmdoc::pdftranslator

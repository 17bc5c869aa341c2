// The index file only saves reading at start-up: whatever happened to it, or to the jobs behind
// its back, the start-up listing is what reading every job.json gives.
#include "pdftranslator/index_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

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
  for (const ListedJob& job : jobs) out.push_back(job.id + " " + job.encoded);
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

 protected:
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
    for (const auto& entry : fs::directory_iterator(root())) {
      if (fs::exists(entry.path() / "job.json")) Backdate((entry.path() / "job.json").string());
    }
    auto all = json_store()->Reconcile(kBg);
    ASSERT_TRUE(all) << all.error().text();
    ASSERT_TRUE(json_store()->WriteIndex(kBg, all->jobs));
  }

  // The start-up listing must be exactly what reading every job.json gives.
  void ExpectListingMatchesDisk(bool want_stale) {
    auto reconciled = json_store()->Reconcile(kBg);
    ASSERT_TRUE(reconciled) << reconciled.error().text();
    auto listed = json_store()->List(kBg);
    ASSERT_TRUE(listed);
    EXPECT_EQ(Forms(reconciled->jobs), Forms(*listed));
    EXPECT_EQ(reconciled->index_stale, want_stale);
  }
};

TEST_F(IndexFileTest, MissingDamagedOrStaleIndexIsRebuiltAndNothingIsLost) {
  struct Case {
    const char* name;
    std::function<void(IndexFileTest&)> damage;
  };
  const Case cases[] = {
      {"missing", [](IndexFileTest& t) { fs::remove(t.IndexPath()); }},
      {"truncated",
       [](IndexFileTest& t) { fs::resize_file(t.IndexPath(), fs::file_size(t.IndexPath()) / 2); }},
      {"one byte changed",
       [](IndexFileTest& t) {
         std::string data = ReadAll(t.IndexPath());
         data[data.size() / 2] ^= 1;
         WriteAll(t.IndexPath(), data);
       }},
      {"not an index", [](IndexFileTest& t) { WriteAll(t.IndexPath(), "{}\n"); }},
      {"a link",
       [](IndexFileTest& t) {
         fs::rename(t.IndexPath(), t.root() + "/../elsewhere");
         fs::create_symlink(t.root() + "/../elsewhere", t.IndexPath());
       }},
      {"job deleted behind it",
       [](IndexFileTest& t) {
         fs::remove_all(t.root() + "/" + t.json_store()->List(kBg)->at(0).ID());
       }},
      {"job created behind it", [](IndexFileTest& t) { t.CreateWithStatus("completed"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    Populate();
    ExpectListingMatchesDisk(/*want_stale=*/false);
    c.damage(*this);
    ExpectListingMatchesDisk(/*want_stale=*/true);
    // Written again, it describes the listing once more.
    WriteIndexAfterTheJobs();
    ExpectListingMatchesDisk(/*want_stale=*/false);
  }
}

TEST_F(IndexFileTest, JobChangedBehindTheIndexIsSeenEvenWithAnOlderTimestamp) {
  Populate();
  Job job = json_store()->List(kBg)->at(0);
  ASSERT_EQ(job.Status, Status::kCompleted);
  job.Progress.Detail = "changed by someone else";
  ASSERT_TRUE(json_store()->Save(kBg, job));
  // Older than the index file: only the file's identity tells it changed.
  Backdate(root() + "/" + job.ID() + "/job.json");
  ExpectListingMatchesDisk(/*want_stale=*/true);
  EXPECT_EQ(json_store()->Reconcile(kBg)->jobs.at(0).encoded,
            EncodeJob(*json_store()->Get(kBg, job.ID())));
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
    ASSERT_TRUE(testing::AwaitEvent(*sub.events, testing::JobIs(added, "analyzing")));
    ASSERT_TRUE(module.Cancel(kBg, added));
    ASSERT_TRUE(testing::AwaitEvent(*sub.events, testing::JobIs(added, "cancelled")));
    ASSERT_TRUE(module.Delete(kBg, cancelled.ID()));
    ASSERT_TRUE(module.Close());
    after = Forms(*json_store()->List(kBg));
    ASSERT_NE(ReadAll(IndexPath()), early_index);
  }
  // As if the process had died after those job writes, before its index write.
  WriteAll(IndexPath(), early_index);
  Module module(Deps());
  ASSERT_TRUE(module.Start(kBg));
  auto listed = module.List(kBg);
  ASSERT_TRUE(listed);
  EXPECT_EQ(Forms(*listed), after);
  EXPECT_EQ(listed->size(), 2u);
  ASSERT_TRUE(module.Close());
}

}  // namespace
}  // namespace velmdoc::pdftranslator

/*
 * Tests for the JSON job store. A fixture gives each test a fresh temp root and a source PDF, and
 * creates jobs through the store. The tests then change the on-disk layout directly with symlinks,
 * fifos, truncation, renames and copies. They check that Get, List, Save, Delete, JobDir and
 * Reconcile refuse or skip what they should. Small helpers turn permissions, directory contents
 * and listed jobs into plain values, so whole states can be compared at once. Cancelled contexts
 * check that each operation stops before touching stored files.
 */
#include "pdftranslator/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "pdftranslator/job_json.h"
#include "support/temp_dir.h"

namespace velmdoc::pdftranslator {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::WriteAll;

// lstat reports a link's own mode rather than its target's, and masking with 07777 keeps the
// permission, setuid, setgid and sticky bits, so a directory compares exactly against 0700.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted so that comparisons do not depend on the order in which the directory is iterated.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps List's order, so ordering tests can compare the result directly.
std::vector<std::string> Ids(const std::vector<Job>& jobs) {
  std::vector<std::string> ids;
  for (const Job& j : jobs) ids.push_back(j.ID());
  return ids;
}

class StoreTest : public ::testing::Test {
 protected:
  // Relies on declaration order: tmp_ and source_bytes_ are built before root_ and store_, so
  // paper.pdf is written with its final content.
  StoreTest() : root_(tmp_.Join("data/jobs")), store_(NewJSONStore(root_)) {
    WriteAll(tmp_.Join("paper.pdf"), source_bytes_);
  }

  SubmitRequest Request() const {
    SubmitRequest req;
    req.SourcePath = tmp_.Join("paper.pdf");
    req.SourceLanguage = "en";
    req.TargetLanguage = "zh";
    req.OutputKinds = {"bilingual"};
    return req;
  }

  // Creates a job from the standard request, recording a test failure if the store refuses it.
  Job MustCreate() {
    auto job = store_->Create(ctx_, Request());
    EXPECT_TRUE(job) << job.error().text();
    return *job;
  }

  // Uses the store's Root() rather than root_, because the store may resolve the root to a
  // different, canonical path.
  std::string Dir(const Job& job) const { return store_->Root() + "/" + job.ID(); }

  testing::TempDir tmp_;
  // 9 header bytes, 100000 filler bytes and a 5-byte trailer make 100014 bytes, enough that a
  // short or partial copy of the source would be noticed.
  std::string source_bytes_ = std::string("%PDF-1.7\n") + std::string(100000, '\x01') + "%%EOF";
  std::string root_;
  std::shared_ptr<JSONStore> store_;
  core::Context ctx_ = core::Context::Background();
};

TEST_F(StoreTest, CreateAssemblesACompletePrivateJobDirectory) {
  SubmitRequest req = Request();
  req.Engine.GlossaryText = " attention=注意力 ";
  auto job = store_->Create(ctx_, req);
  ASSERT_TRUE(job) << job.error().text();
  // 36 characters is the length of a hyphenated UUID in text form.
  EXPECT_EQ(job->ID().size(), 36u);
  EXPECT_EQ(job->Status, Status::kQueued);
  EXPECT_EQ(job->SourcePath(), req.SourcePath);

  std::string dir = Dir(*job);
  // The root holds exactly the new job directory, with no staging leftovers beside it.
  EXPECT_EQ(Entries(store_->Root()), std::vector<std::string>{job->ID()});
  EXPECT_EQ(Entries(dir),
            (std::vector<std::string>{"engine.json", "glossary.txt", "job.json", "source.pdf"}));
  EXPECT_EQ(ReadAll(dir + "/source.pdf"), source_bytes_);
  // The glossary text is trimmed of its surrounding spaces and stored with a trailing newline.
  EXPECT_EQ(ReadAll(dir + "/glossary.txt"), "attention=注意力\n");
  EXPECT_EQ(ModeOf(store_->Root()), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  for (const char* f : {"engine.json", "glossary.txt", "job.json", "source.pdf"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(ModeOf(dir + "/" + f), 0600u);
  }
  // The manifest on disk is byte-equal to the encoding of the job that Create returned.
  EXPECT_EQ(ReadAll(dir + "/job.json"), EncodeJob(*job));

  auto got = store_->Get(ctx_, job->ID());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(EncodeJob(*got), EncodeJob(*job));
}

TEST_F(StoreTest, CreateWithMissingSourceLeavesNothingBehind) {
  SubmitRequest req = Request();
  req.SourcePath = tmp_.Join("missing.pdf");
  auto job = store_->Create(ctx_, req);
  ASSERT_FALSE(job);
  EXPECT_TRUE(job.error().Is(core::kErrNotExist)) << job.error().text();
  // A failed Create must leave no job or staging directory in the root.
  EXPECT_TRUE(Entries(store_->Root()).empty());
}

TEST_F(StoreTest, UnsafeIdsEscapeTheRoot) {
  MustCreate();
  // Each ID holds a separator, is a dot name, is empty or is absolute, and Get, Delete and JobDir
  // must all refuse it alike.
  for (const char* id : {"../x", "a/b", ".", "", "..", "/etc", "a/../b"}) {
    SCOPED_TRACE(id);
    auto got = store_->Get(ctx_, id);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kErrJobPathEscapes)) << got.error().text();
    EXPECT_TRUE(store_->Delete(ctx_, id).error().Is(kErrJobPathEscapes));
    EXPECT_TRUE(store_->JobDir(ctx_, id).error().Is(kErrJobPathEscapes));
  }
  auto err = store_->Get(ctx_, "../x").error();
  EXPECT_EQ(err.text(), "pdftranslator: job path escapes the jobs root: \"../x\"");
}

TEST_F(StoreTest, LinkedJobDirectoryIsRefusedAndNotListed) {
  Job real = MustCreate();
  // A second "job" that is a link to a complete job directory elsewhere.
  fs::copy(Dir(real), tmp_.Join("elsewhere"), fs::copy_options::recursive);
  Job linked = MustCreate();
  fs::remove_all(Dir(linked));
  // The link points at a complete, valid copy, so only the fact that it is a link can explain the
  // refusal.
  fs::create_directory_symlink(tmp_.Join("elsewhere"), Dir(linked));

  auto got = store_->Get(ctx_, linked.ID());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrJobPathEscapes));
  auto deleted = store_->Delete(ctx_, linked.ID());
  EXPECT_TRUE(deleted.error().Is(kErrJobPathEscapes));
  // Delete must not have followed the link and removed the target's files.
  EXPECT_TRUE(fs::exists(tmp_.Join("elsewhere/job.json")));

  auto listed = store_->List(ctx_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(Ids(*listed), std::vector<std::string>{real.ID()});
}

TEST_F(StoreTest, LinkedOrIrregularJobFilesAreRefused) {
  Job job = MustCreate();
  std::string dir = Dir(job);
  WriteAll(tmp_.Join("outside.json"), ReadAll(dir + "/job.json"));
  fs::remove(dir + "/job.json");
  // job.json becomes a symlink to an outside file with the same content.
  fs::create_symlink(tmp_.Join("outside.json"), dir + "/job.json");

  auto got = store_->Get(ctx_, job.ID());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrJobFileNotRegular));
  EXPECT_EQ(got.error().text(), "pdftranslator: job file is not a regular file: job.json");
  EXPECT_TRUE(store_->List(ctx_)->empty());
  EXPECT_TRUE(store_->Save(ctx_, job).error().Is(kErrJobFileNotRegular));
  // Save stamps UpdatedAt, so a write through the link would have changed the outside file.
  EXPECT_EQ(ReadAll(tmp_.Join("outside.json")), EncodeJob(job));  // not written through

  // A source.pdf that is a directory or a fifo hides the job from List and JobDir.
  Job other = MustCreate();
  fs::remove(Dir(other) + "/source.pdf");
  // A fifo stands in place of source.pdf.
  ASSERT_EQ(::mkfifo((Dir(other) + "/source.pdf").c_str(), 0600), 0);
  EXPECT_TRUE(store_->JobDir(ctx_, other.ID()).error().Is(kErrJobFileNotRegular));
  // Empty because the first job's linked manifest and the second job's fifo source both exclude
  // them.
  EXPECT_TRUE(store_->List(ctx_)->empty());
}

TEST_F(StoreTest, JobWithoutSourceAnswersGetButNothingElse) {
  Job job = MustCreate();
  fs::remove(Dir(job) + "/source.pdf");
  // Get needs only the manifest, while List, JobDir and Save also require source.pdf.
  EXPECT_TRUE(store_->Get(ctx_, job.ID()));
  EXPECT_TRUE(store_->List(ctx_)->empty());
  EXPECT_TRUE(store_->JobDir(ctx_, job.ID()).error().Is(core::kErrNotExist));
  EXPECT_TRUE(store_->Save(ctx_, job).error().Is(core::kErrNotExist));
}

// Sizes are checked before anything is read: a sparse file costs no disk.
TEST_F(StoreTest, OversizedJobFileIsRefusedUnreadAndSkippedByList) {
  Job big = MustCreate();
  Job fine = MustCreate();
  // truncate makes a sparse file one byte over the limit; the error text pins that limit at
  // 1048576 bytes.
  ASSERT_EQ(::truncate((Dir(big) + "/job.json").c_str(), kMaxJobFileBytes + 1), 0);
  auto got = store_->Get(ctx_, big.ID());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "pdftranslator: job file \"" + Dir(big) + "/job.json\" is larger than 1048576 bytes");
  auto listed = store_->List(ctx_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().ID(), fine.ID());
}

TEST_F(StoreTest, CorruptOrMismatchedJobFileIsReportedByGetAndSkippedByList) {
  Job corrupt = MustCreate();
  // A manifest cut off in the middle of its JSON.
  WriteAll(Dir(corrupt) + "/job.json", "{\"id\":");
  auto got = store_->Get(ctx_, corrupt.ID());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("pdftranslator: read job \"" + corrupt.ID() + "\": "))
      << got.error().text();

  Job moved = MustCreate();
  std::string other_id = "0b8f1f0e-0000-4000-8000-000000000000";
  // The directory name changes to another UUID-shaped ID, while the manifest inside keeps the old
  // one.
  fs::rename(Dir(moved), store_->Root() + "/" + other_id);
  got = store_->Get(ctx_, other_id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "pdftranslator: manifest ID \"" + moved.ID() +
                                    "\" does not match job directory \"" + other_id + "\"");
  // Both the corrupt job and the moved job are skipped.
  EXPECT_TRUE(store_->List(ctx_)->empty());
}

TEST_F(StoreTest, ListOrdersByCreatedAtThenIdAndSkipsHiddenEntries) {
  std::vector<Job> jobs = {MustCreate(), MustCreate(), MustCreate()};
  // Three jobs share one CreatedAt, so their order falls back to ID; the earlier time given to
  // older puts it first.
  core::Time same{1750000000, 0, 0};
  for (Job& job : jobs) {
    job.CreatedAt = same;
    ASSERT_TRUE(store_->Save(ctx_, job));
  }
  Job older = MustCreate();
  older.CreatedAt = core::Time{1700000000, 0, 0};
  ASSERT_TRUE(store_->Save(ctx_, older));

  // Copies of a valid job under names List must never show.
  for (std::string name : {".hidden", "copy.tmp", ".x.staging"}) {
    std::string dir = store_->Root() + "/" + name;
    fs::copy(Dir(jobs[0]), dir, fs::copy_options::recursive);
    // Each twin's manifest ID equals its directory name, so only the name itself can keep it out
    // of List.
    Job twin = NewJob(name, Request());
    WriteAll(dir + "/job.json", EncodeJob(twin));
  }
  WriteAll(store_->Root() + "/stray-file", "x");

  std::vector<std::string> want;
  for (const Job& j : jobs) want.push_back(j.ID());
  std::sort(want.begin(), want.end());
  // Expected order: older first, then the three tied jobs by ID.
  want.insert(want.begin(), older.ID());
  auto listed = store_->List(ctx_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(Ids(*listed), want);
}

TEST_F(StoreTest, ListOfMissingOrEmptyRootIsEmpty) {
  auto listed = store_->List(ctx_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // After List, the root exists as a real directory, not a link.
  EXPECT_TRUE(core::IsDirectoryNotLink(store_->Root()));
}

TEST_F(StoreTest, SaveStampsUpdatedAtWithoutTouchingCallerAndKeepsOldFileOnFailure) {
  Job job = MustCreate();
  job.UpdatedAt = core::Time{1000, 0, 0};
  job.Status = Status::kTranslating;
  job.Progress.Percent = 30;
  ASSERT_TRUE(store_->Save(ctx_, job));
  // Save stamps the time on its own copy, and the caller's job keeps its value.
  EXPECT_EQ(job.UpdatedAt, (core::Time{1000, 0, 0}));
  Job stored = *store_->Get(ctx_, job.ID());
  EXPECT_GT(stored.UpdatedAt, job.UpdatedAt);
  EXPECT_EQ(stored.Progress.Percent, 30);

  // The file is captured so the cancelled Save can be shown to leave it unchanged. The standard
  // request has no glossary, so only three entries are expected.
  std::string before = ReadAll(Dir(job) + "/job.json");
  job.Status = Status::kRendering;
  auto cancelled = core::Context::WithCancel(ctx_);
  cancelled.Cancel();
  auto saved = store_->Save(cancelled, job);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Is(core::kErrCanceled));
  EXPECT_EQ(ReadAll(Dir(job) + "/job.json"), before);
  // No temporary files are left next to job.json.
  EXPECT_EQ(Entries(Dir(job)), (std::vector<std::string>{"engine.json", "job.json", "source.pdf"}));
}

TEST_F(StoreTest, ReconcileRequeuesInterruptedJobsKeepingProgress) {
  struct Case {
    const char* status;
    const char* want;
  };
  // Interrupted working states go back to queued; terminal states and queued stay as they are.
  const Case cases[] = {{"analyzing", "queued"},    {"translating", "queued"},
                        {"rendering", "queued"},    {"cancelling", "queued"},
                        {"completed", "completed"}, {"failed", "failed"},
                        {"cancelled", "cancelled"}, {"queued", "queued"}};
  std::vector<Job> jobs;
  for (const Case& c : cases) {
    Job job = MustCreate();
    job.Status = *ParseStatus(c.status);
    // Stage is set to the status name, so a requeue shows Stage reset to "queued" while Detail and
    // Percent survive.
    job.Progress = Progress{"正在翻译", std::string(c.status), 40, 0, 0, 0, 0};
    job.StartedAt = core::Time{1700000000, 0, 0};
    if (std::string(c.status) == "failed") job.Error = JobError{"pipeline_failed", "x", true};
    auto saved = store_->Save(ctx_, job);
    ASSERT_TRUE(saved);
    // Keeps the saved copy, whose stamped UpdatedAt is the baseline for the comparison after
    // Reconcile.
    jobs.push_back(*saved);
  }
  ASSERT_TRUE(store_->Reconcile(ctx_));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(cases[i].status);
    Job got = *store_->Get(ctx_, jobs[i].ID());
    EXPECT_EQ(StatusName(got.Status), cases[i].want);
    EXPECT_EQ(got.Progress.Percent, 40);
    EXPECT_EQ(got.Progress.Detail, "正在翻译");
    EXPECT_EQ(got.Progress.Stage, got.Status == Status::kQueued ? "queued" : cases[i].status);
    EXPECT_EQ(got.StartedAt, jobs[i].StartedAt);
    EXPECT_EQ(got.Error, jobs[i].Error);
    // Only a job whose state changes is written again.
    if (got.Status == jobs[i].Status) {
      EXPECT_EQ(got.UpdatedAt, jobs[i].UpdatedAt);
    } else {
      EXPECT_GT(got.UpdatedAt, jobs[i].UpdatedAt);
    }
  }
}

TEST_F(StoreTest, ReconcileJobNeverRequeues) {
  Job job = MustCreate();
  job.Status = Status::kTranslating;
  ASSERT_TRUE(store_->Save(ctx_, job));
  // Unlike Reconcile, reconciling a single job leaves a working status as it is, and the stored
  // manifest matches what was returned.
  auto reconciled = store_->ReconcileJob(ctx_, job.ID());
  ASSERT_TRUE(reconciled) << reconciled.error().text();
  EXPECT_EQ(reconciled->Status, Status::kTranslating);
  EXPECT_EQ(EncodeJob(*store_->Get(ctx_, job.ID())), EncodeJob(*reconciled));
}

TEST_F(StoreTest, DeleteRemovesTheJobDirectory) {
  Job job = MustCreate();
  Job kept = MustCreate();
  ASSERT_TRUE(store_->Delete(ctx_, job.ID()));
  EXPECT_EQ(Entries(store_->Root()), std::vector<std::string>{kept.ID()});
  EXPECT_TRUE(store_->Get(ctx_, job.ID()).error().Is(core::kErrNotExist));
  // A second Delete reports not-exist rather than success.
  EXPECT_TRUE(store_->Delete(ctx_, job.ID()).error().Is(core::kErrNotExist));
}

TEST_F(StoreTest, CancelledContextStopsEveryOperation) {
  Job job = MustCreate();
  core::Context cancelled = core::Context::WithCancel(ctx_);
  cancelled.Cancel();
  EXPECT_TRUE(store_->Create(cancelled, Request()).error().Is(core::kErrCanceled));
  EXPECT_TRUE(store_->Get(cancelled, job.ID()).error().Is(core::kErrCanceled));
  EXPECT_TRUE(store_->List(cancelled).error().Is(core::kErrCanceled));
  EXPECT_TRUE(store_->Save(cancelled, job).error().Is(core::kErrCanceled));
  EXPECT_TRUE(store_->Delete(cancelled, job.ID()).error().Is(core::kErrCanceled));
  EXPECT_TRUE(store_->Reconcile(cancelled).error().Is(core::kErrCanceled));
  // Exactly one job remains, so neither the cancelled Create nor the cancelled Delete changed
  // anything.
  EXPECT_EQ(store_->List(ctx_)->size(), 1u);
}

TEST_F(StoreTest, StoresOnTheSameRootShareOneCanonicalRoot) {
  MustCreate();
  fs::create_directory_symlink(tmp_.Join("data"), tmp_.Join("data-link"));
  // A path through a directory link, with a trailing slash, resolves to the same canonical root.
  auto via_link = NewJSONStore(tmp_.Join("data-link/jobs/"));
  EXPECT_EQ(via_link->Root(), store_->Root());
  EXPECT_EQ(via_link->List(ctx_)->size(), 1u);

  // A root that does not exist yet resolves through its parent.
  auto fresh = NewJSONStore(tmp_.Join("data-link/other"));
  // Only the existing parent is canonicalized, and the missing last part is appended as written.
  EXPECT_EQ(fresh->Root(), fs::canonical(tmp_.Join("data")).string() + "/other");

  // Concurrent creates through both stores all land complete.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads use the linked store and even threads the direct one, so creates through both
      // race on one directory.
      JSONStore& s = t % 2 ? *via_link : *store_;
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(s.Create(ctx_, Request()));
    });
  }
  for (auto& th : threads) th.join();
  // 1 job from MustCreate plus 4 threads times 5 creates gives 21.
  EXPECT_EQ(store_->List(ctx_)->size(), 21u);
}

}  // namespace
}  // namespace velmdoc::pdftranslator

/*
 * Tests how the JSON job store rebuilds a job's charge, checkpoint version and unit counts from
 * units.jsonl and translations.jsonl in the job's folder, and how those files are read and
 * written. The fixture creates one job from a small source file and keeps its folder path.
 * SetUnitCounts saves stored counts so tests can see whether ReconcileJob keeps or replaces them.
 * translations.jsonl mixes translation lines with batch records, and the batch records carry the
 * charges. Damaged, linked, oversized or overlong files must make reconciliation fail with
 * specific errors, and the start-up Reconcile pass must report the same error under the job's ID.
 */
#include "pdftranslator/artifacts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pdftranslator/store.h"
#include "support/temp_dir.h"

namespace velmdoc::pdftranslator {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::WriteAll;

class ArtifactsTest : public ::testing::Test {
 protected:
  // The job folder is the store root joined with the job ID, where the tests write the artifact
  // files.
  ArtifactsTest() : store_(NewJSONStore(tmp_.Join("jobs"))) {
    WriteAll(tmp_.Join("a.pdf"), "%PDF");
    SubmitRequest req;
    req.SourcePath = tmp_.Join("a.pdf");
    job_ = *store_->Create(ctx_, req);
    dir_ = store_->Root() + "/" + job_.ID();
  }

  // Saved through the store so that ReconcileJob, which loads the job by ID, starts from these
  // values.
  void SetUnitCounts(int completed, int total) {
    job_.Progress.CompletedUnits = completed;
    job_.Progress.TotalUnits = total;
    ASSERT_TRUE(store_->Save(ctx_, job_));
  }

  testing::TempDir tmp_;
  std::shared_ptr<JSONStore> store_;
  core::Context ctx_ = core::Context::Background();
  Job job_;
  std::string dir_;
};

// With neither artifact file present, the charge and checkpoint fall to 0 while the stored unit
// counts are kept.
TEST_F(ArtifactsTest, NoArtifactsZeroTheChargesAndKeepUnitCounts) {
  job_.ChargedAmount = 3;
  job_.CheckpointVersion = 2;
  SetUnitCounts(5, 9);
  auto got = store_->ReconcileJob(ctx_, job_.ID());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ChargedAmount, 0);
  EXPECT_EQ(got->CheckpointVersion, 0);
  EXPECT_EQ(got->Progress.CompletedUnits, 5);
  EXPECT_EQ(got->Progress.TotalUnits, 9);
}

// An empty units file, unlike a missing one, sets both counts to 0.
TEST_F(ArtifactsTest, EmptyUnitsFileZeroesUnitCounts) {
  SetUnitCounts(5, 9);
  WriteAll(dir_ + "/units.jsonl", "");
  auto got = store_->ReconcileJob(ctx_, job_.ID());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Progress.CompletedUnits, 0);
  EXPECT_EQ(got->Progress.TotalUnits, 0);
}

// Blank lines are skipped, so the units file holds 3 units, giving TotalUnits 3. u1 and u3 have
// translations, giving CompletedUnits 2, while zz names no unit and u2 is untranslated. The
// charges are 0.5 + 1.25 = 1.75, and the two batch records give version 2. An empty recordType
// counts as a translation line.
TEST_F(ArtifactsTest, ReconcileDerivesChargesCheckpointAndUnitCounts) {
  WriteAll(dir_ + "/units.jsonl",
           "{\"id\":\"u1\",\"text\":\"a\",\"page\":1,\"order\":0}\n\n"
           "{\"id\":\"u2\",\"text\":\"b\",\"page\":1,\"order\":1,\"layoutRefs\":[\"r\"]}\n"
           "{\"id\":\"u3\",\"text\":\"c\",\"page\":2,\"order\":0}\n");
  WriteAll(
      dir_ + "/translations.jsonl",
      "{\"unitId\":\"u1\",\"text\":\"甲\",\"batchRef\":\"b1\"}\n"
      "   \n"
      "{\"unitId\":\"u3\",\"text\":\"丙\",\"batchRef\":\"b2\",\"recordType\":\"\"}\n"
      "{\"unitId\":\"zz\",\"text\":\"?\",\"batchRef\":\"b2\"}\n"
      "{\"recordType\":\"batch\",\"batchRef\":\"b1\",\"unitIds\":[\"u1\"],\"chargedAmount\":0.5}\n"
      "{\"recordType\":\"batch\",\"batchRef\":\"b2\",\"unitIds\":[\"u3\",\"zz\"],"
      "\"chargedAmount\":1.25}");
  auto got = store_->ReconcileJob(ctx_, job_.ID());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ChargedAmount, 1.75);
  EXPECT_EQ(got->CheckpointVersion, 2);
  EXPECT_EQ(got->Progress.TotalUnits, 3);
  EXPECT_EQ(got->Progress.CompletedUnits, 2);

  // Units come back in file order past the blank line, with the optional layoutRefs filled in for
  // u2.
  auto units = store_->ReadUnits(ctx_, job_.ID());
  ASSERT_TRUE(units);
  EXPECT_EQ((*units)[1], (UnitRecord{"u2", "b", 1, 1, {"r"}}));
}

TEST_F(ArtifactsTest, DamagedTranslationsFileStopsReconciliation) {
  struct Case {
    const char* name;
    std::string content;
    const core::ErrorKind* kind;
    std::string text;  // exact, or a prefix when it ends with "*"
  };
  // A batch with no chargedAmount is accepted alone, so writing it twice isolates the
  // duplicate-ref conflict.
  const std::string batch = "{\"recordType\":\"batch\",\"batchRef\":\"b1\",\"unitIds\":[\"u1\"]}\n";
  const Case cases[] = {
      {"duplicate batchRef", batch + batch, &kErrConflictingArtifactRecord,
       "pdftranslator: conflicting artifact record for batch \"b1\""},
      {"negative charge",
       "{\"recordType\":\"batch\",\"batchRef\":\"b\",\"unitIds\":[\"u\"],\"chargedAmount\":-1}",
       nullptr, "pdftranslator: invalid translation batch fact"},
      {"no unit ids", "{\"recordType\":\"batch\",\"batchRef\":\"b\",\"unitIds\":[]}", nullptr,
       "pdftranslator: invalid translation batch fact"},
      {"no batchRef", "{\"recordType\":\"batch\",\"unitIds\":[\"u\"]}", nullptr,
       "pdftranslator: invalid translation batch fact"},
      {"empty unit id", "{\"recordType\":\"batch\",\"batchRef\":\"b\",\"unitIds\":[\"u\",\"\"]}",
       nullptr, "pdftranslator: translation batch fact has an empty unit ID"},
      {"unit twice", "{\"recordType\":\"batch\",\"batchRef\":\"b\",\"unitIds\":[\"u\",\"u\"]}",
       &kErrConflictingArtifactRecord, "pdftranslator: conflicting artifact record for unit \"u\""},
      {"unknown record type", "{\"recordType\":\"chunk\"}", nullptr,
       "pdftranslator: unknown translation artifact record \"chunk\""},
      {"not JSON", "{\"unitId\":", nullptr, "pdftranslator: decode translations.jsonl: *"},
      {"wrong field type", "{\"unitId\":7}", nullptr,
       "pdftranslator: decode translations.jsonl: *"},
      {"wrong recordType type", "{\"recordType\":1}", nullptr,
       "pdftranslator: decode translations.jsonl: *"},
  };
  // When kind is null, only the text is checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(dir_ + "/translations.jsonl", c.content);
    auto got = store_->ReconcileJob(ctx_, job_.ID());
    ASSERT_FALSE(got);
    if (c.kind) {
      EXPECT_TRUE(got.error().Is(*c.kind));
    }
    if (c.text.ends_with("*")) {
      EXPECT_TRUE(got.error().text().starts_with(c.text.substr(0, c.text.size() - 1)))
          << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.text);
    }
    // The start-up pass reports the same error for this job and goes on with the others.
    auto all = store_->Reconcile(ctx_);
    // Reconcile itself succeeds and files this job's error under its ID in unreadable.
    ASSERT_TRUE(all);
    ASSERT_TRUE(all->unreadable.contains(job_.ID()));
    EXPECT_EQ(all->unreadable.at(job_.ID()).text(), got.error().text());
  }
}

// A link is refused even though its target is an empty regular file, and the public error code
// becomes unsafe_artifact.
TEST_F(ArtifactsTest, LinkedArtifactsAreUnsafe) {
  WriteAll(tmp_.Join("t.jsonl"), "");
  fs::create_symlink(tmp_.Join("t.jsonl"), dir_ + "/translations.jsonl");
  auto got = store_->ReconcileJob(ctx_, job_.ID());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "pdftranslator: job file is not a regular file: translations.jsonl");
  EXPECT_EQ(PublicJobError(got.error()).Code, "unsafe_artifact");

  // The link is removed so that only the folder named units.jsonl can cause the second failure.
  fs::remove(dir_ + "/translations.jsonl");
  fs::create_directory(dir_ + "/units.jsonl");
  got = store_->ReconcileJob(ctx_, job_.ID());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrJobFileNotRegular));
}

TEST_F(ArtifactsTest, OversizedArtifactIsRefusedUnread) {
  // Each file is truncated to one byte past kMaxArtifactBytes and removed afterwards, so the next
  // name is tested alone.
  for (const char* name : {"translations.jsonl", "units.jsonl"}) {
    SCOPED_TRACE(name);
    WriteAll(dir_ + "/" + name, "");
    // Sparse: the size is what counts, and nothing is read.
    ASSERT_EQ(::truncate((dir_ + "/" + name).c_str(), kMaxArtifactBytes + 1), 0);
    auto got = store_->ReconcileJob(ctx_, job_.ID());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              std::string("pdftranslator: decode ") + name + ": file too large");
    ::unlink((dir_ + "/" + name).c_str());
  }
}

TEST_F(ArtifactsTest, OverlongLineIsRejected) {
  // The id alone is kMaxArtifactLine characters long, so with the braces and key the line exceeds
  // that limit.
  std::string line = "{\"unitId\":\"" + std::string(kMaxArtifactLine, 'x') + "\"}\n";
  WriteAll(dir_ + "/translations.jsonl", line);
  auto got = ReadTranslationArtifact(dir_ + "/translations.jsonl");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("pdftranslator: decode translations.jsonl: "));
}

// The batch is committed before its translation is appended, yet the file holds the translation
// line first. Both the duplicate b1 and the negative charge are refused and add no lines. Version
// 1 and charge 2 come from the single b1 record.
TEST_F(ArtifactsTest, StoreWritesTranslationsBeforeBatchesAndRefusesDuplicateBatches) {
  ASSERT_TRUE(store_->CommitTranslationBatch(ctx_, job_.ID(), {"b1", {"u1"}, 2}));
  ASSERT_TRUE(store_->AppendTranslations(ctx_, job_.ID(), {{"u1", "甲", "b1", "e", "m"}}));
  auto dup = store_->CommitTranslationBatch(ctx_, job_.ID(), {"b1", {"u2"}, 1});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(kErrConflictingArtifactRecord));
  auto invalid = store_->CommitTranslationBatch(ctx_, job_.ID(), {"b2", {"u2"}, -1});
  EXPECT_EQ(invalid.error().text(), "pdftranslator: invalid translation batch fact");

  EXPECT_EQ(
      ReadAll(dir_ + "/translations.jsonl"),
      "{\"unitId\":\"u1\",\"text\":\"甲\",\"batchRef\":\"b1\",\"engine\":\"e\",\"model\":\"m\"}\n"
      "{\"recordType\":\"batch\",\"batchRef\":\"b1\",\"unitIds\":[\"u1\"],\"chargedAmount\":2}\n");
  auto checkpoint = store_->ReadTranslationCheckpoint(ctx_, job_.ID());
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(checkpoint->Version, 1);
  EXPECT_EQ(checkpoint->ChargedAmount, 2);
  auto done = store_->ReadCompletedTranslations(ctx_, job_.ID());
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (std::vector<TranslationRecord>{{"u1", "甲", "b1", "e", "m"}}));
}

// A missing units file reports kErrNotExist. WriteUnitsFile leaves out layoutRefs when it is
// empty, and reading the file back gives equal records.
TEST_F(ArtifactsTest, UnitsFileRoundTripsAndMissingIsNotFound) {
  EXPECT_TRUE(store_->ReadUnits(ctx_, job_.ID()).error().Is(core::kErrNotExist));
  std::vector<UnitRecord> units = {{"u1", "a", 1, 0, {}}, {"u2", "b", 2, 1, {"l1", "l2"}}};
  ASSERT_TRUE(WriteUnitsFile(dir_ + "/units.jsonl", units));
  EXPECT_EQ(
      ReadAll(dir_ + "/units.jsonl"),
      "{\"id\":\"u1\",\"text\":\"a\",\"page\":1,\"order\":0}\n"
      "{\"id\":\"u2\",\"text\":\"b\",\"page\":2,\"order\":1,\"layoutRefs\":[\"l1\",\"l2\"]}\n");
  EXPECT_EQ(*store_->ReadUnits(ctx_, job_.ID()), units);
}

}  // namespace
}  // namespace velmdoc::pdftranslator

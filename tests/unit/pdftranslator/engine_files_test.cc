/*
 * Checks how engine options become engine.json plus a separate glossary.txt, and how
 * ReadEngineOptions and ReadGlossary turn them back into options. Sample fills every option, and
 * its expected JSON pins the key order, the two-space indent and the lowercasing of the output
 * kind. A default-constructed set shows that normalization fills in defaults first and that empty
 * strings are left out of the JSON. The write tests check the file modes, the trimming of the
 * glossary, that an empty glossary deletes the old file, and that a symbolic link is not followed.
 * The read tests show that input which cannot be decoded yields normalized defaults, and that the
 * glossary comes only from glossary.txt.
 */
#include "pdftranslator/engine_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace velmdoc::pdftranslator {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::WriteAll;

EngineOptions Sample() {
  EngineOptions o;
  o.Kind = "PDFMathTranslate";
  o.LayoutMode = "overlay";
  // The surrounding blanks and the blank first line are dropped on write, so glossary.txt holds
  // two lines that each end in a newline, and ReadGlossary returns them without the last newline.
  o.GlossaryText = "\n LLM=大模型\nGPU=显卡 \n";
  o.CompatEnhanced = true;
  o.ScanHint = "ocr";
  o.NoWatermark = true;
  o.RequestConcurrency = 4;
  o.RequestTimeoutSec = 60;
  o.QPS = 5;
  o.CustomFont = "Noto Serif CJK";
  // The JSON carries this value lowercased ("translated"), so normalization changes more than
  // empty or zero fields.
  o.DefaultOutputKind = "Translated";
  o.Model = "gpt-x";
  o.ProviderID = "abc";
  o.TimeoutSec = 900;
  return o;
}

TEST(EngineFilesTest, EngineJSONHasFixedKeysIndentAndOmissions) {
  EXPECT_EQ(EncodeEngineJSON(Sample()),
            "{\n"
            "  \"kind\": \"PDFMathTranslate\",\n"
            "  \"layoutMode\": \"overlay\",\n"
            "  \"compatEnhanced\": true,\n"
            "  \"scanHint\": \"ocr\",\n"
            "  \"hasGlossary\": true,\n"
            "  \"translateTable\": false,\n"
            "  \"noWatermark\": true,\n"
            "  \"ocrWorkaround\": false,\n"
            "  \"autoGlossary\": false,\n"
            "  \"requestConcurrency\": 4,\n"
            "  \"requestTimeoutSec\": 60,\n"
            "  \"qps\": 5,\n"
            "  \"customFont\": \"Noto Serif CJK\",\n"
            "  \"defaultOutputKind\": \"translated\",\n"
            "  \"model\": \"gpt-x\",\n"
            "  \"providerId\": \"abc\",\n"
            "  \"timeoutSec\": 900\n"
            "}");
  // Zero options are normalized first; empty strings are left out.
  EXPECT_EQ(EncodeEngineJSON(EngineOptions{}),
            "{\n"
            "  \"kind\": \"PDFMathTranslate-Next\",\n"
            "  \"layoutMode\": \"side_by_side\",\n"
            "  \"compatEnhanced\": false,\n"
            "  \"hasGlossary\": false,\n"
            "  \"translateTable\": false,\n"
            "  \"noWatermark\": false,\n"
            "  \"ocrWorkaround\": false,\n"
            "  \"autoGlossary\": false,\n"
            "  \"requestConcurrency\": 8,\n"
            "  \"requestTimeoutSec\": 180,\n"
            "  \"qps\": 20,\n"
            "  \"defaultOutputKind\": \"both\",\n"
            "  \"timeoutSec\": 600\n"
            "}");
}

TEST(EngineFilesTest, WriteAndReadBackKeepTheSubmittedSettings) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteEngineArtifacts(dir.path(), Sample()));
  EXPECT_EQ(ReadAll(dir.Join("glossary.txt")), "LLM=大模型\nGPU=显卡\n");
  for (const char* f : {"engine.json", "glossary.txt"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.Join(f).c_str(), &st), 0);
    // Only the permission bits are compared; 0600 means read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // The options read back equal the normalized sample, GlossaryText included, so reading rejoins
  // glossary.txt and applies the same normalization.
  EXPECT_EQ(ReadEngineOptions(dir.path()), Sample().Normalized());
  EXPECT_EQ(ReadGlossary(dir.path()), "LLM=大模型\nGPU=显卡");

  // An empty glossary removes the old file.
  EngineOptions no_glossary = Sample();
  // A glossary made only of blanks counts as empty.
  no_glossary.GlossaryText = " \n";
  ASSERT_TRUE(WriteEngineArtifacts(dir.path(), no_glossary));
  EXPECT_FALSE(fs::exists(dir.Join("glossary.txt")));
  EXPECT_EQ(ReadGlossary(dir.path()), "");
  EXPECT_EQ(ReadEngineOptions(dir.path()).GlossaryText, "");
}

TEST(EngineFilesTest, UnreadableEngineJSONGivesDefaultsWithoutGlossary) {
  // nullptr means no engine.json at all; the other entries are text that is not JSON, a field of
  // the wrong type, and a top-level array.
  const char* contents[] = {nullptr, "not json", "{\"qps\": \"fast\"}", "[1,2]"};
  for (const char* content : contents) {
    SCOPED_TRACE(content ? content : "(missing)");
    testing::TempDir dir;
    // glossary.txt exists in every case, yet the result carries no glossary text, so the glossary
    // is read back only when engine.json decodes.
    WriteAll(dir.Join("glossary.txt"), "a=b\n");
    if (content) WriteAll(dir.Join("engine.json"), content);
    EXPECT_EQ(ReadEngineOptions(dir.path()), EngineOptions{}.Normalized());
  }
}

TEST(EngineFilesTest, ReadNormalizesAndIgnoresHasGlossary) {
  testing::TempDir dir;
  // The lowercase kind does not match a known name and comes back as the default kind, qps 0
  // becomes the default 20, and hasGlossary true is not enough to produce glossary text.
  WriteAll(dir.Join("engine.json"),
           "{\"kind\":\"pdfmathtranslate\",\"hasGlossary\":true,\"qps\":0,\"model\":\"m\"}");
  EngineOptions got = ReadEngineOptions(dir.path());
  EXPECT_EQ(got.Kind, "PDFMathTranslate-Next");
  EXPECT_EQ(got.QPS, 20);
  EXPECT_EQ(got.Model, "m");
  EXPECT_EQ(got.GlossaryText, "");
}

TEST(EngineFilesTest, RefusesToWriteThroughALink) {
  testing::TempDir dir;
  WriteAll(dir.Join("victim"), "keep");
  // engine.json is a symbolic link to another file, so the write must fail with
  // kErrJobFileNotRegular and leave the link's target unchanged.
  fs::create_symlink(dir.Join("victim"), dir.Join("engine.json"));
  auto st = WriteEngineArtifacts(dir.path(), Sample());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrJobFileNotRegular));
  EXPECT_EQ(ReadAll(dir.Join("victim")), "keep");
}

}  // namespace
}  // namespace velmdoc::pdftranslator

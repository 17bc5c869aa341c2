/*
 * Runs RunJob end to end against a fake chat server. Each test writes a source PDF into the job
 * directory and runs the job. It then checks the output PDFs through poppler's text extraction,
 * the paragraphs the fake received, the JobStats counts and the progress reports. JobTest starts
 * the fake before each test and builds requests pointing at it. Run passes a cache directory under
 * the test's temp dir, so a second run in the same test can resume from the checkpoint.
 */
#include "engine/job.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <poppler.h>

#include <filesystem>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "engine/errors.h"
#include "pdf_fixtures.h"
#include "support/fake_chat_server.h"
#include "support/temp_dir.h"

namespace velmdoc::engine {
namespace {

using velmdoc::testing::FakeChatControl;
using velmdoc::testing::FakeChatServer;
using velmdoc::testing::TempDir;
using velmdoc::testing::WriteAll;

// Every page's text as poppler extracts it, white space removed.
std::vector<std::string> PageTexts(const std::string& path) {
  // Returns an empty vector when poppler cannot open the file, so the callers' size assertions
  // fail instead of dereferencing null.
  std::vector<std::string> out;
  // poppler opens documents by URI, not by path.
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  PopplerDocument* doc = poppler_document_new_from_file(uri, nullptr, nullptr);
  g_free(uri);
  if (doc == nullptr) return out;
  for (int i = 0; i < poppler_document_get_n_pages(doc); ++i) {
    PopplerPage* page = poppler_document_get_page(doc, i);
    char* text = poppler_page_get_text(page);
    // A page with no text becomes an empty string.
    std::string s = text != nullptr ? text : "";
    // Dropping spaces and newlines keeps the checks independent of how poppler breaks lines and
    // spaces words.
    std::erase_if(s, [](char c) { return c == ' ' || c == '\n'; });
    out.push_back(s);
    g_free(text);
    g_object_unref(page);
  }
  g_object_unref(doc);
  return out;
}

// Removes spaces only, so a source paragraph can be searched for in PageTexts output, which has
// lost its spaces and newlines.
std::string Squeezed(std::string s) {
  std::erase(s, ' ');
  return s;
}

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }

  // Both output kinds are asked for by default. The job directory is created here because the
  // tests write source.pdf into it before running.
  JobRequest Request(std::vector<std::string> kinds = {"translated", "bilingual"}) {
    JobRequest r;
    r.job_id = "job-1";
    r.job_dir = dir_.Join("job");
    std::filesystem::create_directories(r.job_dir);
    r.source_language = "en";
    r.target_language = "zh-CN";
    r.output_kinds = std::move(kinds);
    r.endpoint = {fake_.base_url(), "sk-test", "test-model"};
    r.request_concurrency = 2;
    return r;
  }

  // A null seen drops the progress reports. The fixed cache path is what lets a second Run find
  // the first run's checkpoint.
  core::Result<JobStats> Run(const JobRequest& r, std::vector<JobProgress>* seen = nullptr) {
    return RunJob(core::Context::Background(), r, dir_.Join("cache"), [&](const JobProgress& p) {
      if (seen) seen->push_back(p);
    });
  }

  // Declared before fake_, so it is destroyed after the fake stops.
  TempDir dir_;
  FakeChatServer fake_;
};

TEST_F(JobTest, APaperBecomesTranslatedAndBilingualPDFs) {
  std::string left = testing::Words(90, 11), right = testing::Words(90, 12);
  JobRequest r = Request();
  // The second page is blank, which gives scanned_pages 1. The heading and the two columns are the
  // three paragraphs, while the formula line is not sent.
  testing::WriteCairoPDF(r.job_dir + "/source.pdf",
                         {{595,
                           842,
                           {{50, 60, "Introduction", 14, 0, "DejaVu Serif Bold"},
                            {50, 100, left, 10, 235},
                            {310, 100, right, 10, 235},
                            {250, 400, "∑ x ∈ ℝ = 0", 10}}},
                          {595, 842, {}}});
  std::vector<JobProgress> seen;
  auto stats = Run(r, &seen);
  ASSERT_TRUE(stats.has_value()) << stats.error().text();
  EXPECT_EQ(stats->pages, 2);
  EXPECT_EQ(stats->scanned_pages, 1);
  EXPECT_EQ(stats->paragraphs, 3);
  EXPECT_EQ(stats->kept_source, 0);

  std::vector<std::string> translated = PageTexts(r.job_dir + "/translated.pdf");
  ASSERT_EQ(translated.size(), 2u);
  // Source words must be gone from the translated page.
  for (const std::string& word : {"Introduction", "model", "gradient", "matrix", "policy"}) {
    EXPECT_EQ(translated[0].find(word), std::string::npos) << word;
  }
  // Translate gives the fake's reply for a text, so the test can look for it.
  EXPECT_NE(translated[0].find(FakeChatServer::Translate("Introduction")), std::string::npos);
  // The formula symbols stay as drawn.
  EXPECT_NE(translated[0].find("∑"), std::string::npos);
  EXPECT_NE(translated[0].find("ℝ"), std::string::npos);
  std::vector<std::string> bilingual = PageTexts(r.job_dir + "/bilingual.pdf");
  ASSERT_EQ(bilingual.size(), 2u);
  EXPECT_NE(bilingual[0].find("Introduction"), std::string::npos);
  EXPECT_NE(bilingual[0].find(FakeChatServer::Translate("Introduction")), std::string::npos);

  // The model saw each paragraph once, columns apart and left first.
  std::vector<std::string> sent = fake_.Paragraphs();
  // Sorted because, with concurrency 2, requests may arrive in any order.
  std::sort(sent.begin(), sent.end());
  std::vector<std::string> want = {"Introduction", left, right};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sent, want);

  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().stage, "analyzing");
  EXPECT_EQ(seen.back().stage, "completed");
  // The completed report's detail must hold this message with the count 1, matching scanned_pages.
  EXPECT_NE(seen.back().detail.find("1 页无可提取文字"), std::string::npos);
  // Percent never goes down between reports.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].percent, seen[i - 1].percent);

  // Run again (a resume): the checkpoint answers, the model is not asked again.
  int requests = fake_.Requests();
  auto again = Run(r);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(fake_.Requests(), requests);
  // All three paragraphs come from the checkpoint.
  EXPECT_EQ(again->from_checkpoint, 3);
}

// A translation far too long for the room above the next paragraph keeps its source text, is
// counted in the progress detail, and leaves the paragraph below as it was.
TEST_F(JobTest, ATranslationThatCannotFitKeepsItsSource) {
  std::string upper = testing::Words(20, 21), lower = testing::Words(20, 22);
  JobRequest r = Request({"translated"});
  // The paragraphs start 28 units apart at 10 points, leaving little room to grow.
  testing::WriteCairoPDF(r.job_dir + "/source.pdf",
                         {{595, 842, {{60, 100, upper, 10, 460}, {60, 128, lower, 10, 460}}}});
  FakeChatControl control;
  // Set so that the replies are too long to fit.
  control.repeat = 30;
  fake_.Set(control);
  std::vector<JobProgress> seen;
  auto stats = Run(r, &seen);
  ASSERT_TRUE(stats.has_value()) << stats.error().text();
  // Both paragraphs keep their source text.
  EXPECT_EQ(stats->unfit, 2);
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.back().detail.find("2 段译文缩到最小字号仍放不下而保留原文"), std::string::npos)
      << seen.back().detail;
  std::string text = Squeezed(PageTexts(r.job_dir + "/translated.pdf")[0]);
  EXPECT_NE(text.find(Squeezed(upper)), std::string::npos) << text;
  EXPECT_NE(text.find(Squeezed(lower)), std::string::npos) << text;
}

TEST_F(JobTest, InlineMathComesBackAndNeighboursInTheSameOperatorStay) {
  JobRequest r = Request({"translated"});
  // A single TJ draws the line number "12" and, after a -2000 gap, the sentence. The x in /F2 is
  // the inline formula that the fake must see as {v1}.
  std::string content =
      "BT /F1 10 Tf 40 700 Td [(12) -2000 (We define the value )] TJ /F2 10 Tf (x) Tj /F1 10 Tf "
      "( as the input of our method.) Tj ET";
  WriteAll(r.job_dir + "/source.pdf", testing::RawPDF({{content}}));
  auto stats = Run(r);
  ASSERT_TRUE(stats.has_value()) << stats.error().text();
  ASSERT_EQ(fake_.Paragraphs().size(), 1u);
  EXPECT_EQ(fake_.Paragraphs()[0], "We define the value {v1} as the input of our method.");
  std::vector<std::string> text = PageTexts(r.job_dir + "/translated.pdf");
  ASSERT_EQ(text.size(), 1u);
  EXPECT_NE(text[0].find("12"), std::string::npos);  // the line number drawn by the same TJ
  EXPECT_EQ(text[0].find("define"), std::string::npos);
  EXPECT_EQ(text[0].find("method"), std::string::npos);
  EXPECT_NE(text[0].find("x"), std::string::npos);  // the formula, drawn where {v1} landed
  EXPECT_NE(text[0].find(Squeezed(FakeChatServer::Translate("We define"))), std::string::npos);
  // Only the translated kind was requested.
  EXPECT_FALSE(std::filesystem::exists(r.job_dir + "/bilingual.pdf"));
}

TEST_F(JobTest, BadInputsAndModelFailuresEndWithClearErrors) {
  std::string good = testing::RawPDF({{"BT /F1 10 Tf 72 700 Td (Some words to translate.) Tj ET"}});
  std::string encrypted;
  {
    QPDF pdf;
    pdf.processMemoryFile("good", good.data(), good.size());
    QPDFWriter w(pdf);
    w.setOutputMemory();
    // AES-256 (R6) encryption with both passwords set.
    w.setR6EncryptionParameters("user", "owner", true, true, true, true, true, true, qpdf_r3p_full,
                                true);
    w.write();
    // The Buffer from getBuffer belongs to the caller, so unique_ptr frees it.
    std::unique_ptr<Buffer> buf(w.getBuffer());
    encrypted.assign(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
  }
  struct Case {
    std::string name;
    std::string pdf;
    FakeChatControl model;
    const core::ErrorKind* error;
  };
  const Case cases[] = {
      {"encrypted", encrypted, {}, &kErrEncrypted},
      {"truncated", good.substr(0, good.size() / 2), {}, &kErrDamaged},
      {"model 401", good, {.fail_status = 401}, &kErrModelAuth},
      {"model 429", good, {.fail_status = 429}, &kErrModelRateLimited},
      {"model 500", good, {.fail_status = 500}, &kErrModelServer},
      {"model malformed", good, {.malformed = true}, &kErrModelReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Set(c.model);
    JobRequest r = Request();
    // Clears the previous case's files, so the check below cannot see a translated.pdf left over
    // from an earlier case.
    std::filesystem::remove_all(r.job_dir);
    std::filesystem::create_directories(r.job_dir);
    WriteAll(r.job_dir + "/source.pdf", c.pdf);
    // Passes an empty cache path and no progress callback.
    auto stats = RunJob(core::Context::Background(), r, "", {});
    ASSERT_FALSE(stats.has_value());
    // Is matches the error's kind against the one the case expects.
    EXPECT_TRUE(stats.error().Is(*c.error)) << stats.error().text();
    EXPECT_FALSE(std::filesystem::exists(r.job_dir + "/translated.pdf"));
  }
}

}  // namespace
}  // namespace velmdoc::engine

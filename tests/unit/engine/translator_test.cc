/*
 * Drives TranslateParagraphs against a local fake chat server whose behaviour each test sets
 * through FakeChatControl: failing statuses, malformed replies, dropped placeholders or
 * paragraphs, a wrong key, or hanging. Sample supplies three paragraphs, one carrying the
 * placeholders {v1} and {v2}. Options points the translator at the fake with a 1 ms backoff and a
 * token budget small enough that each paragraph is sent alone. The tests cover which failures
 * become which error, how many requests retries make, a segment cache answering a repeated job
 * without the model, and cancellation and the per-request timeout ending hanging calls.
 */
#include "engine/translator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "engine/errors.h"
#include "support/fake_chat_server.h"
#include "support/temp_dir.h"

namespace velmdoc::engine {
namespace {

using velmdoc::testing::FakeChatControl;
using velmdoc::testing::FakeChatServer;

// Only p2 carries placeholders, so it is the one paragraph a placeholder-dropping reply can spoil.
std::vector<Paragraph> Sample() {
  return {{"p1", "We propose a method.", {}},
          {"p2", "The loss {v1} decreases when {v2} grows.", {"{v1}", "{v2}"}},
          {"p3", "Results are shown in the table.", {}}};
}

class TranslatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }

  TranslatorOptions Options() {
    TranslatorOptions o;
    o.endpoint = {fake_.base_url(), "sk-test", "test-model"};
    o.source_language = "en";
    o.target_language = "zh";
    // A tiny backoff keeps the retries after failing statuses from slowing the tests.
    o.backoff = std::chrono::milliseconds(1);
    o.batch_tokens = 20;  // one paragraph per request
    o.concurrency = 2;
    return o;
  }

  FakeChatServer fake_;
};

// The fake model stands for a translator: it keeps the placeholders the engine sends and
// nothing else, so braces in a paper's text (LaTeX source in a listing) are no hiding place for
// untranslated words.
TEST(FakeChatServerTest, KeepsPlaceholdersAndTranslatesEveryOtherWord) {
  struct Case {
    std::string text;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"the loss {v1} falls as {v12} grows", {"{v1}", "{v12}"}},
      {"\\begin{equation} x = {y} \\end{equation}", {}},
      {"{v} {vx} {v1 open {v2", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = FakeChatServer::Translate(c.text);
    for (const std::string& ph : c.kept) {
      std::size_t at = out.find(ph);
      ASSERT_NE(at, std::string::npos) << out;
      out.erase(at, ph.size());
    }
    // Each kept placeholder is cut out once, and after that no ASCII letter may remain. In the
    // first case, removing {v1} and {v12} must leave a string with no letters.
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](char ch) { return std::isalpha(ch); }), 0)
        << out;
  }
}

TEST_F(TranslatorTest, ModelFailuresEndAsTheirOwnErrorsOrAreRetriedAway) {
  struct Case {
    std::string name;
    FakeChatControl control;
    const core::ErrorKind* error;  // null: success
    // The number of paragraphs left in their source language.
    int kept_source;
  };
  const Case cases[] = {
      {"works", {}, nullptr, 0},
      {"unauthorised", {.fail_status = 401}, &kErrModelAuth, 0},
      {"rate limited", {.fail_status = 429}, &kErrModelRateLimited, 0},
      {"server error", {.fail_status = 500}, &kErrModelServer, 0},
      {"two server errors then fine", {.fail_status = 500, .fail_times = 2}, nullptr, 0},
      {"malformed json", {.malformed = true}, &kErrModelReply, 0},
      {"placeholders lost", {.drop_placeholders = true}, nullptr, 1},
      {"paragraph lost", {.drop_last = true}, nullptr, 3},
      {"wrong key", {.api_key = "sk-other"}, &kErrModelAuth, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Set(c.control);
    TranslatorOptions options = Options();
    // Requests go out one at a time, so the fake's failure counts apply in order.
    options.concurrency = 1;
    auto result = TranslateParagraphs(core::Context::Background(), Sample(), options, nullptr, {});
    if (c.error != nullptr) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().Is(*c.error)) << result.error().text();
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->kept_source, c.kept_source);
    for (const Paragraph& p : Sample()) {
      const std::string& got = result->text.at(p.id);
      // A paragraph ends either as the fake's translation or unchanged as its source, the latter
      // being what kept_source counts.
      EXPECT_TRUE(got == FakeChatServer::Translate(p.text) || got == p.text) << got;
    }
  }
}

TEST_F(TranslatorTest, RetriesAreBoundedAndAuthFailuresAreNotRetried) {
  struct Case {
    FakeChatControl control;
    int requests;
  };
  // An auth failure is tried once and a 429 that never clears is tried four times. With no
  // failure, each of the three paragraphs costs exactly one request.
  const Case cases[] = {{{.fail_status = 401}, 1}, {{.fail_status = 429}, 4}, {{}, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control.fail_status);
    // A fresh fake per case keeps Requests counting only this case's calls.
    FakeChatServer fake;
    ASSERT_TRUE(fake.Start());
    fake.Set(c.control);
    TranslatorOptions options = Options();
    options.endpoint.base_url = fake.base_url();
    options.concurrency = 1;
    (void)TranslateParagraphs(core::Context::Background(), Sample(), options, nullptr, {});
    EXPECT_EQ(fake.Requests(), c.requests);
  }
}

TEST_F(TranslatorTest, TheCacheAnswersARepeatedJobWithoutTheModel) {
  velmdoc::testing::TempDir dir;
  auto cache = SegmentCache::Open(dir.path());
  ASSERT_TRUE(cache.has_value());
  std::vector<std::string> settled;
  auto first =
      TranslateParagraphs(core::Context::Background(), Sample(), Options(), cache->get(),
                          [&](const std::vector<std::string>& ids, const TranslationResult&) {
                            settled.insert(settled.end(), ids.begin(), ids.end());
                          });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(settled.size(), 3u);
  int requests = fake_.Requests();
  auto second =
      TranslateParagraphs(core::Context::Background(), Sample(), Options(), cache->get(), {});
  ASSERT_TRUE(second.has_value());
  // An unchanged request count proves the second run never reached the model.
  EXPECT_EQ(fake_.Requests(), requests);
  EXPECT_EQ(second->from_cache, 3);
  EXPECT_EQ(second->text, first->text);
  // Another model or target language is another key.
  TranslatorOptions other = Options();
  other.target_language = "ja";
  auto third = TranslateParagraphs(core::Context::Background(), Sample(), other, cache->get(), {});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->from_cache, 0);
}

TEST_F(TranslatorTest, CancellationAndDeadlinesStopHangingRequests) {
  fake_.Set({.hang = true});
  auto ctx = core::Context::WithCancel(core::Context::Background());
  std::thread canceller([&] {
    // The cancel fires only once a request is in flight, so the error comes from cancelling a
    // waiting call and not from a context cancelled before any work began.
    if (fake_.WaitForRequest(20000)) ctx.Cancel();
  });
  auto cancelled = TranslateParagraphs(ctx, Sample(), Options(), nullptr, {});
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(kErrCancelled)) << cancelled.error().text();

  TranslatorOptions options = Options();
  options.request_timeout = std::chrono::seconds(1);
  // A single attempt means the hanging request ends as a model timeout after one second instead of
  // being retried.
  options.attempts = 1;
  auto timed_out = TranslateParagraphs(core::Context::Background(), Sample(), options, nullptr, {});
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(timed_out.error().Is(kErrModelTimeout)) << timed_out.error().text();
}

}  // namespace
}  // namespace velmdoc::engine

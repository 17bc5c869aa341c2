// The built-in engine end to end: `velmdoc --serve` with HOME in a temp folder and a custom
// translation service (the fake chat-completions server), no engine override, so the application
// finds velmdoc-engine beside itself. Papers go in through the loopback API.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "core/files.h"
#include "integration/pdf_serve_client.h"
#include "platform/process.h"
#include "support/fake_chat_server.h"
#include "support/serve_line.h"
#include "support/temp_dir.h"
#include "unit/engine/pdf_fixtures.h"

namespace velmdoc {
namespace {

using testing::PollUntil;
using testing::ReadIfPresent;
using testing::ReadLine;

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kStartBound = 180s;
constexpr auto kJobBound = 180s;
constexpr char kModelKey[] = "sk-engine-e2e";
constexpr char kModel[] = "fake-model";

// Fixture for one serve run. SetUp starts the fake chat server and saves a config whose custom
// translation service is that server, with the same key on both sides. Each test calls StartServe
// itself.
class EngineServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(model_.Start());
    model_.Set({.api_key = kModelKey});
    config::Config cfg = config::DefaultConfig();
    cfg.APIBaseURL = "http://127.0.0.1:9/";
    cfg.TranslationCustom = true;
    cfg.TranslationBaseURL = model_.base_url();
    cfg.TranslationAPIKey = kModelKey;
    cfg.TranslationModel = kModel;
    cfg.TranslationModels = {kModel};
    cfg.PdfTranslatorOutputKind = "both";
    ASSERT_TRUE(config::Save(cfg));
  }

  // Held-back model requests are let go before the serve process is stopped. On failure the serve
  // stderr and the engine log are dumped first, while they still exist.
  void TearDown() override {
    model_.Release();
    if (HasFailure()) {
      std::cerr << "--- serve stderr\n" << ReadIfPresent(work_.Join("serve.log")) << "\n";
      std::cerr << "--- engine log\n" << ReadIfPresent(home_.Join(".velmdoc/logs/engine.log"));
    }
    // An empty Status() means no exit has been seen yet. Only then is the process sent SIGTERM,
    // and it is killed if it has not ended within 60 s.
    if (serve_ && serve_->Started() && !serve_->Status()) {
      ::kill(serve_->Pid(), SIGTERM);
      if (!serve_->Wait(60s)) serve_->Kill();
    }
  }

  void StartServe() {
    // The application starts its engine on one fixed port: an engine left by anything else
    // would answer in place of ours.
    serve_.emplace(platform::Command(VELMDOC_BINARY, {"--serve"}));
    // HOME moves to the temp home, display variables are dropped, and every VELMDOC_ override is
    // removed. That last step is what leaves the application to find its own engine.
    auto env = platform::CurrentEnvironment();
    std::erase_if(env, [](const std::string& e) {
      return e.starts_with("HOME=") || e.starts_with("USERPROFILE=") || e.starts_with("DISPLAY=") ||
             e.starts_with("WAYLAND_DISPLAY=") || e.starts_with("VELMDOC_");
    });
    env.push_back("HOME=" + home_.path());
    serve_->options().env = env;
    serve_->options().std_out = platform::Stdio::Pipe();
    serve_->options().std_err = platform::Stdio::File(work_.Join("serve.log"), true);
    ASSERT_TRUE(serve_->Start());
    // The first stdout line must parse as a serve line before the discovery file is read at all.
    ASSERT_TRUE(testing::ParseServeLine(ReadLine(serve_->StdoutFd(), kStartBound)));
    const std::string discovery_path = home_.Join(".velmdoc/pdfmathtranslate-connection.json");
    json discovery;
    // A missing or half-written file parses to a discarded value, which is not an object, so
    // polling goes on. The pid check rejects a file not written by this serve process.
    ASSERT_TRUE(PollUntil(
        [&] {
          discovery = json::parse(ReadIfPresent(discovery_path), nullptr, false);
          return discovery.is_object() && discovery.value("pid", 0) == serve_->Pid();
        },
        kStartBound));
    api_ = {"http://127.0.0.1:" + std::to_string(discovery["port"].get<int>()) +
                "/local/pdfmathtranslate",
            discovery["token"].get<std::string>()};
    // The loopback API can answer before the PDF translator behind it is ready, so GET /jobs is
    // polled until it returns 200.
    ASSERT_TRUE(PollUntil([&] { return api_.Send("GET", "/jobs").status == 200; }, kStartBound))
        << "the PDF translator never became ready";
  }

  // Uses EXPECT rather than ASSERT so a failed upload returns "". Any later wait on that empty id
  // then fails within its bound.
  std::string Upload(const std::string& pdf) {
    std::string type;
    std::string body = testing::MultipartBody(
        {{"sourceLanguage", "en"}, {"targetLanguage", "zh"}, {"outputKind", "both"}},
        {"file", "paper.pdf", pdf}, type);
    net::Response r = api_.Send("POST", "/jobs", std::move(body), {{"Content-Type", type}});
    EXPECT_EQ(r.status, 200) << r.body;
    json job = json::parse(r.body, nullptr, false);
    return job.is_object() ? job.value("id", "") : "";
  }

  // Every call rescans all events received so far, so a status that arrived before the call still
  // matches. The wait is bounded by kJobBound, which is 180000 ms.
  bool WaitStatus(testing::EventStream& events, const std::string& id, const std::string& status) {
    return events.WaitFor(
        [&](const std::vector<testing::StreamEvent>& all) {
          for (const auto& e : all) {
            if (e.name == "job" && e.data.is_object() && e.data.value("id", "") == id &&
                e.data.value("status", "") == status) {
              return true;
            }
          }
          return false;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kJobBound));
  }

  // A paper of `paragraphs` long body paragraphs, four to a page.
  std::string Paper(int paragraphs, int seed) {
    // The page count rounds up: 4 paragraphs give 1 page, and 12 give 3.
    std::vector<engine::testing::FixturePage> pages((paragraphs + 3) / 4);
    for (int i = 0; i < paragraphs; ++i) {
      auto& page = pages[i / 4];
      // The y position follows the paragraph's place on its page: 60, 250, 440, 630.
      double y = 60 + 190.0 * (static_cast<int>(page.items.size()));
      // Seeding with seed * 100 + i gives each paragraph of each paper its own text, as long as a
      // paper has under 100 paragraphs.
      page.items.push_back({60, y, engine::testing::Words(150, seed * 100 + i), 10, 470});
    }
    std::string path = work_.Join("paper-" + std::to_string(seed) + ".pdf");
    engine::testing::WriteCairoPDF(path, pages);
    return ReadIfPresent(path);
  }

  testing::TempHome home_;
  testing::TempDir work_;
  testing::FakeChatServer model_;
  std::optional<platform::Process> serve_;
  testing::Endpoint api_;
};

TEST_F(EngineServeTest, APaperIsTranslatedCancelledAndResumedWithoutPayingTwice) {
  ASSERT_NO_FATAL_FAILURE(StartServe());
  testing::EventStream events(api_.base_url + "/events", api_.token);

  std::string done = Upload(Paper(4, 1));
  ASSERT_TRUE(WaitStatus(events, done, "completed"));
  for (const std::string kind : {"translated", "bilingual"}) {
    net::Response r = api_.Send("GET", "/jobs/" + done + "/files/" + kind);
    EXPECT_EQ(r.status, 200) << kind;
    EXPECT_TRUE(testing::LooksLikePDF(r.body)) << kind;
    EXPECT_GT(r.body.size(), 1000u) << kind;
  }
  // Each of the first paper's four paragraphs went to the model once.
  EXPECT_EQ(model_.Paragraphs().size(), 4u);

  // The second paper: two requests are answered, the rest wait until the job is cancelled.
  model_.Set({.hang_after = 2, .api_key = kModelKey});
  // Marks where the second paper's paragraphs begin in the model's log.
  std::size_t before = model_.Paragraphs().size();
  std::string paper = Paper(12, 2);
  std::string slow = Upload(paper);
  // Waits until a third request is actually being held. Only then is the job mid-translation.
  ASSERT_TRUE(model_.WaitForHanging(static_cast<int>(kJobBound / 1ms)));
  auto cancelled_at = Clock::now();
  EXPECT_EQ(api_.Send("POST", "/jobs/" + slow + "/cancel").status, 200);
  ASSERT_TRUE(WaitStatus(events, slow, "cancelled"));
  std::cerr
      << "engine e2e: cancel took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cancelled_at).count()
      << " ms\n";
  // Lets the held request finish now that the job is cancelled.
  model_.Release();

  model_.Set({.api_key = kModelKey});
  EXPECT_EQ(api_.Send("POST", "/jobs/" + slow + "/resume").status, 200);
  ASSERT_TRUE(WaitStatus(events, slow, "completed"));
  net::Response r = api_.Send("GET", "/jobs/" + slow + "/files/bilingual");
  EXPECT_TRUE(testing::LooksLikePDF(r.body));

  // Every paragraph of the second paper reached the model exactly once.
  std::vector<std::string> seen = model_.Paragraphs();
  std::map<std::string, int> count;
  // Only entries after before are counted. Twelve distinct texts, each seen once, means resume did
  // not resend the two paragraphs already answered.
  for (std::size_t i = before; i < seen.size(); ++i) ++count[seen[i]];
  EXPECT_EQ(count.size(), 12u);
  for (const auto& [text, n] : count) EXPECT_EQ(n, 1) << text;
}

}  // namespace
}  // namespace velmdoc

/*
 * Runs an EngineServer in-process, with its cache in a temporary directory, and talks to it over
 * HTTP while a fake chat server stands in for the model. Every test goes through Send, which adds
 * the shared secret header unless told otherwise. JobDir writes a source PDF into a fresh numbered
 * directory, and TranslateBody builds the translate request for the latest one. The tests check
 * three things: the secret gate, that a failed job answers with its error while the server keeps
 * serving health checks, and that cancel ends a job stuck waiting on the model.
 */
#include "engine/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "engine/errors.h"
#include "net/http.h"
#include "pdf_fixtures.h"
#include "support/fake_chat_server.h"
#include "support/temp_dir.h"

namespace velmdoc::engine {
namespace {

using nlohmann::json;
using velmdoc::testing::FakeChatServer;
using velmdoc::testing::TempDir;
using velmdoc::testing::WriteAll;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    server_ = std::make_unique<EngineServer>(ServerConfig{0, "s3cret", dir_.Join("cache"), {}});
    // The server is built with port 0, and Send reads the port it actually listens on back from
    // port().
    ASSERT_TRUE(server_->Start().has_value());
  }

  // An empty secret sends no header at all, which is how the missing-secret case is made.
  net::Response Send(const std::string& method, const std::string& path, std::string body = {},
                     std::string secret = "s3cret") {
    net::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    req.body = std::move(body);
    req.proxy = net::Proxy::Direct();
    req.headers.Set("Content-Type", "application/json");
    if (!secret.empty()) req.headers.Set(kSecretHeader, secret);
    auto res = net::Client().Do(core::Context::Background(), std::move(req));
    // A failed client call yields a default Response, so a refused connection shows up as a wrong
    // status rather than a crash.
    return res ? *res : net::Response{};
  }

  // Directories are numbered from 1. TranslateBody reads jobs_ for its jobId, so it must run after
  // the JobDir it describes: TranslateBody(JobDir(pdf)) makes job-1 first and then names the job
  // j1, while the earlier TranslateBody(outside) names j0.
  std::string JobDir(const std::string& pdf) {
    std::string dir = dir_.Join("job-" + std::to_string(++jobs_));
    std::filesystem::create_directories(dir);
    WriteAll(dir + "/source.pdf", pdf);
    return dir;
  }

  json TranslateBody(const std::string& dir) {
    return {{"jobId", "j" + std::to_string(jobs_)},
            {"jobDir", dir},
            {"sourceLanguage", "en"},
            {"targetLanguage", "zh"},
            {"outputKinds", {"translated"}},
            {"apiKey", "k"},
            {"apiBaseURL", fake_.base_url()},
            {"model", "m"},
            {"requestConcurrency", 1}};
  }

  TempDir dir_;
  FakeChatServer fake_;
  std::unique_ptr<EngineServer> server_;
  int jobs_ = 0;
};

TEST_F(ServerTest, EveryRequestNeedsTheSecret) {
  // The translate endpoint is probed only with bad secrets, because with the right one its status
  // depends on the body rather than on the gate.
  for (const std::string& secret : {"", "wrong", "s3cret"}) {
    SCOPED_TRACE(secret);
    int want = secret == "s3cret" ? 200 : 401;
    EXPECT_EQ(Send("GET", "/health", "", secret).status, want);
    EXPECT_EQ(Send("POST", "/v1/cancel", R"({"jobId":"x"})", secret).status, want);
    if (secret != "s3cret") {
      EXPECT_EQ(Send("POST", "/v1/translate", "{}", secret).status, 401);
    }
  }
}

TEST_F(ServerTest, FailedJobsAnswerWithTheirErrorAndTheEngineKeepsServing) {
  std::string good = testing::RawPDF({{"BT /F1 10 Tf 72 700 Td (Words to translate here.) Tj ET"}});
  struct Case {
    std::string name;
    json body;
    int status;
    std::string error;
  };
  std::string outside = dir_.Join("nowhere");
  // A truncated PDF still answers 200, because the job failed but the HTTP exchange did not. Only
  // the unparsable request and the missing job directory are rejected with 400.
  const Case cases[] = {
      {"not json", "not json", 400, "翻译请求格式无效。"},
      {"job dir missing", TranslateBody(outside), 400, "任务目录无效或缺少 source.pdf。"},
      {"truncated pdf", TranslateBody(JobDir(good.substr(0, 100))), 200, ""},
      {"works", TranslateBody(JobDir(good)), 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Response res = Send("POST", "/v1/translate",
                             c.body.is_string() ? c.body.get<std::string>() : c.body.dump());
    EXPECT_EQ(res.status, c.status);
    json answer = json::parse(res.body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << res.body;
    if (c.name == "works") {
      EXPECT_EQ(answer.value("ok", false), true) << res.body;
      EXPECT_TRUE(core::IsRegularFile(c.body["jobDir"].get<std::string>() + "/translated.pdf"));
    } else if (c.name == "truncated pdf") {
      // rfind from position 0 returns 0 only for a prefix, so this checks that the error begins
      // with the damaged-file text and leaves whatever follows unchecked.
      EXPECT_EQ(answer.value("error", "").rfind(kErrDamaged.text, 0), 0u) << res.body;
    } else {
      EXPECT_EQ(answer.value("error", ""), c.error);
    }
    // Health is checked after every case, so any failed job that stopped the server would show
    // here.
    EXPECT_EQ(Send("GET", "/health").status, 200);
  }
}

TEST_F(ServerTest, CancelStopsAJobWaitingForTheModel) {
  // The fake holds each request open, which keeps the job in its translating stage. WaitForRequest
  // makes sure the request has reached the model before progress.json is read and cancel is sent.
  fake_.Set({.hang = true});
  std::string dir =
      JobDir(testing::RawPDF({{"BT /F1 10 Tf 72 700 Td (Words to translate here.) Tj ET"}}));
  json body = TranslateBody(dir);
  auto pending =
      std::async(std::launch::async, [&] { return Send("POST", "/v1/translate", body.dump()); });
  ASSERT_TRUE(fake_.WaitForRequest(20000));
  json progress = json::parse(velmdoc::testing::ReadAll(dir + "/progress.json"), nullptr, false);
  EXPECT_EQ(progress.value("stage", ""), "translating");
  EXPECT_EQ(Send("POST", "/v1/cancel", json{{"jobId", body["jobId"]}}.dump()).status, 200);
  net::Response res = pending.get();
  json answer = json::parse(res.body, nullptr, false);
  EXPECT_EQ(answer.value("ok", true), false);
  EXPECT_EQ(answer.value("error", ""), kErrCancelled.text);
  // The held request is freed only after the job has answered, so the cancellation, not a reply
  // from the model, ended it.
  fake_.Release();
}

}  // namespace
}  // namespace velmdoc::engine

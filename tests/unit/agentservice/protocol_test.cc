// The service's HTTP API, started as the supervisor starts it, against a scripted model in
// both protocols.
#include <gtest/gtest.h>

#include <fstream>

#include "../engine/pdf_fixtures.h"
#include "core/files.h"
#include "service_harness.h"

namespace velmdoc::agentservice::testing {
namespace {

using nlohmann::json;
using velmdoc::testing::ScriptedReply;

// Joins the text of every text_delta event in order, giving the full streamed answer; events of
// other types are skipped.
std::string TextOf(const std::vector<json>& events) {
  std::string out;
  for (const auto& e : events) {
    if (e.value("type", "") == "text_delta") out += e.value("text", "");
  }
  return out;
}

// The tool results the service sent back to the model in one request, as text.
std::string ToolResultsSent(const json& request) {
  // Reads both message shapes: a message with role "tool" holding its result as a string, and
  // content arrays of tool_result blocks whose content is either a string or structured JSON,
  // dumped as text.
  std::string out;
  for (const auto& m : request.value("messages", json::array())) {
    if (m.value("role", "") == "tool") out += m.value("content", "") + "\n";
    // Messages whose content is missing or a plain string have no blocks to scan.
    if (!m.contains("content") || !m["content"].is_array()) continue;
    for (const auto& b : m["content"]) {
      if (b.value("type", "") != "tool_result") continue;
      const json& c = b["content"];
      out += (c.is_string() ? c.get<std::string>() : c.dump()) + "\n";
    }
  }
  return out;
}

std::string LastType(const std::vector<json>& events) {
  return events.empty() ? "" : events.back().value("type", "");
}

// Every TEST_P runs once per protocol with a fresh service and fake model, so scripted replies and
// recorded requests never carry over between tests.
class ProtocolTest : public ::testing::TestWithParam<Protocol> {
 protected:
  void SetUp() override {
    HarnessOptions options;
    options.protocol = GetParam();
    service_ = std::make_unique<ServiceHarness>(options);
    ASSERT_TRUE(service_->started()) << service_->start_error();
  }
  velmdoc::testing::FakeAgentModel& model() { return service_->model(); }
  std::unique_ptr<ServiceHarness> service_;
};

TEST_P(ProtocolTest, CapabilitiesNeedTheTokenAndListCommandsSkillsAndServers) {
  // A skill is a directory under the profile's skills directory holding SKILL.md. not-a-skill has
  // no such file and must not be listed.
  ASSERT_TRUE(core::MakeDirs(service_->profile_dir() + "/skills/summarise", 0700));
  std::ofstream(service_->profile_dir() + "/skills/summarise/SKILL.md") << "# summarise\n";
  ASSERT_TRUE(core::MakeDirs(service_->profile_dir() + "/skills/not-a-skill", 0700));

  // false leaves out the bearer token, which must give 401.
  auto refused = service_->Get("/v1/capabilities", false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto res = service_->Get("/v1/capabilities");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json caps = json::parse(res->body);
  EXPECT_EQ(caps["skills"], json::array({"summarise"}));
  EXPECT_TRUE(caps["mcpServers"].is_array());
  ASSERT_FALSE(caps["commands"].empty());
  EXPECT_EQ(caps["commands"][0]["name"], "/compact");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
}

TEST_P(ProtocolTest, ThePagesPreflightIsAnsweredWithoutTheToken) {
  // This client sends no Authorization header, so the service has to answer the preflight with 204
  // and the allow headers without a token.
  httplib::Client client(service_->base_url());
  auto preflight =
      client.Options("/v1/conversations/conv-x/turns",
                     {{"Origin", "http://127.0.0.1:5173"},
                      {"Access-Control-Request-Method", "POST"},
                      {"Access-Control-Request-Headers", "authorization,content-type"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "*");
  // The allow lists are checked by substring, so other headers and methods may appear alongside.
  EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Headers").find("Authorization"),
            std::string::npos);
  EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Methods").find("POST"),
            std::string::npos);
}

TEST_P(ProtocolTest, ATurnReadsAnAttachedPdfAndTheModelGetsItsPages) {
  std::string pdf = service_->Path("paper.pdf");
  // Builds a two-page PDF with one line of text per page; the scripted answer cites page 2.
  engine::testing::WriteCairoPDF(pdf,
                                 {{595, 842, {{72, 72, "Introduction to lattice methods"}}},
                                  {595, 842, {{72, 72, "The convergence rate is quadratic"}}}});
  model().Script({ScriptedReply::Tool("read_file", {{"path", pdf}}),
                  ScriptedReply::Text("The rate is quadratic (paper.pdf, p. 2).")});

  auto turn = service_->Turn("conv-pdf", {{"contextPaths", {pdf}}, {"prompt", "What rate?"}});
  auto events = turn->All();
  ASSERT_EQ(LastType(events), "turn_complete") << json(events).dump();
  // The stream opens with the session event before anything else.
  EXPECT_EQ(events.front()["type"], "session");
  EXPECT_NE(TextOf(events).find("(paper.pdf, p. 2)"), std::string::npos);

  // With ms 0 the finished stream is checked once. No WaitFor ran before, so taken_ is still at
  // the start and both lookups see every event.
  json start = turn->WaitFor("tool_start", 0);
  EXPECT_EQ(start.value("name", ""), "read_file");
  json result = turn->WaitFor("tool_result", 0);
  EXPECT_FALSE(result.value("isError", true));

  auto requests = model().Requests();
  ASSERT_EQ(requests.size(), 2u);
  // requests[1] is the follow-up sent after the tool ran, the one that carries its result.
  std::string sent = ToolResultsSent(requests[1]);
  // The read result labels pages with markers like [page 2]. The quadratic line must come after
  // that marker and the lattice line before it.
  std::size_t page2 = sent.find("[page 2]");
  ASSERT_NE(page2, std::string::npos) << sent;
  EXPECT_NE(sent.find("quadratic", page2), std::string::npos) << sent;
  EXPECT_LT(sent.find("lattice"), page2) << "page 1's text comes under its own marker";
}

// The outcome each decision must give: deny stops after the single model request, while allow
// writes the file and sends its result back in a second request.
struct PermissionCase {
  const char* decision;
  bool written;
  std::size_t model_calls;
};

TEST_P(ProtocolTest, AWriteAsksPermissionAndStopsOnDeny) {
  for (const PermissionCase c :
       {PermissionCase{"deny", false, 1}, PermissionCase{"allow", true, 2}}) {
    SCOPED_TRACE(c.decision);
    std::string dir = service_->Path(std::string("notes-") + c.decision);
    ASSERT_TRUE(core::MakeDirs(dir, 0700));
    // The fake model's request log spans both rounds of the loop, so the count is taken relative
    // to this baseline.
    std::size_t before = model().Requests().size();
    model().Script(
        {ScriptedReply::Tool("write_file", {{"path", dir + "/note.md"}, {"content", "# Note"}}),
         ScriptedReply::Text("Saved.")});
    std::string conversation = std::string("conv-perm-") + c.decision;
    // Turn defaults to manual permission mode, which makes the write wait for an answer.
    auto turn = service_->Turn(conversation, {{"contextPaths", {dir}}});
    json ask = turn->WaitFor("permission_request");
    ASSERT_FALSE(ask.is_null());
    EXPECT_EQ(ask["toolName"], "write_file");
    EXPECT_EQ(ask["input"]["path"], dir + "/note.md");
    EXPECT_FALSE(core::Exists(dir + "/note.md")) << "nothing is written before the answer";

    // An approval id is only honoured for the conversation that raised it. Posting it under
    // another id gives 404 and still leaves the real answer below able to succeed.
    auto wrong =
        service_->Post("/v1/permissions/" + ask["approvalId"].get<std::string>() + "/resolve",
                       {{"conversationId", "another"}, {"decision", "allow"}});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 404) << "an answer from another conversation is refused";
    auto answered =
        service_->Post("/v1/permissions/" + ask["approvalId"].get<std::string>() + "/resolve",
                       {{"conversationId", conversation}, {"decision", c.decision}});
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);

    auto events = turn->All();
    EXPECT_EQ(LastType(events), "turn_complete");
    EXPECT_EQ(core::Exists(dir + "/note.md"), c.written);
    EXPECT_EQ(model().Requests().size() - before, c.model_calls);
  }
}

TEST_P(ProtocolTest, AQuestionIsAnsweredAndTheAnswerReachesTheModel) {
  json options = json::array({json{{"label", "Methods"}}, json{{"label", "Results"}}});
  json question = {{"question", "Which section?"}, {"options", options}};
  json questions = {{"questions", json::array({question})}};
  model().Script(
      {ScriptedReply::Tool("ask_user", questions), ScriptedReply::Text("Looking at Results.")});
  auto turn = service_->Turn("conv-q", {});
  json ask = turn->WaitFor("question_request");
  ASSERT_FALSE(ask.is_null());
  EXPECT_EQ(ask["questions"][0]["question"], "Which section?");
  EXPECT_EQ(ask["questions"][0]["options"][1]["label"], "Results");
  // Answers map each question's text to the chosen label.
  auto res =
      service_->Post("/v1/questions/" + ask["questionId"].get<std::string>() + "/resolve",
                     {{"conversationId", "conv-q"}, {"answers", {{"Which section?", "Results"}}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto events = turn->All();
  ASSERT_EQ(LastType(events), "turn_complete");
  auto requests = model().Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The chosen label must come back to the model inside the tool result of the follow-up request.
  EXPECT_NE(ToolResultsSent(requests[1]).find("Results"), std::string::npos);
}

struct ModelFailure {
  int status;
  const char* must_mention;
};

TEST_P(ProtocolTest, ModelAccountFailuresEndTheTurnWithTextsTheFrontEndMaps) {
  // Both statuses end the turn with an error event whose message includes the numeric status.
  for (const ModelFailure f : {ModelFailure{401, "401"}, ModelFailure{402, "402"}}) {
    SCOPED_TRACE(f.status);
    model().Script({ScriptedReply::Status(f.status, "account problem")});
    auto events = service_->Turn("conv-fail", {})->All();
    ASSERT_EQ(LastType(events), "error");
    std::string message = events.back().value("message", "");
    EXPECT_NE(message.find(f.must_mention), std::string::npos) << message;
  }
}

TEST_P(ProtocolTest, AnOverloadedModelIsRetriedAndTheTurnCompletes) {
  // 503 is retried rather than reported, so two requests reach the model and only the second
  // reply's text is streamed.
  model().Script({ScriptedReply::Status(503, "overloaded"), ScriptedReply::Text("Fine now.")});
  auto events = service_->Turn("conv-retry", {})->All();
  ASSERT_EQ(LastType(events), "turn_complete");
  EXPECT_EQ(TextOf(events), "Fine now.");
  EXPECT_EQ(model().Requests().size(), 2u);
}

TEST_P(ProtocolTest, MalformedToolJsonIsAnErrorAndTheServiceGoesOn) {
  ScriptedReply broken = ScriptedReply::Tool("read_file", json::object());
  // raw_tool_input replaces the empty object with truncated JSON, so the tool input cannot be
  // parsed.
  broken.raw_tool_input = R"({"path": "a.pdf",)";
  model().Script({broken});
  auto events = service_->Turn("conv-bad", {})->All();
  ASSERT_EQ(LastType(events), "error");
  EXPECT_NE(events.back().value("message", "").find("JSON"), std::string::npos);

  // The same conversation id is reused to show that the failed turn left it usable.
  model().Script({ScriptedReply::Text("Still here.")});
  auto next = service_->Turn("conv-bad", {})->All();
  ASSERT_EQ(LastType(next), "turn_complete");
  EXPECT_EQ(TextOf(next), "Still here.");
}

TEST_P(ProtocolTest, ASessionCarriesTheHistoryAndAnUnknownOneIsReset) {
  model().Script({ScriptedReply::Text("First answer.")});
  auto first = service_->Turn("conv-s", {{"prompt", "first question"}});
  // The session event's sessionId is what a later turn passes back to continue the same history.
  json session = first->WaitFor("session");
  ASSERT_EQ(LastType(first->All()), "turn_complete");

  model().Script({ScriptedReply::Text("Second answer.")});
  auto second = service_->Turn(
      "conv-s", {{"prompt", "second question"}, {"sessionId", session["sessionId"]}});
  ASSERT_EQ(LastType(second->All()), "turn_complete");
  EXPECT_EQ(second->WaitFor("session", 0)["sessionId"], session["sessionId"]);
  // The last request holds both the earlier prompt and the earlier answer, so the history was sent
  // to the model again.
  std::string sent = model().Requests().back().dump();
  EXPECT_NE(sent.find("first question"), std::string::npos);
  EXPECT_NE(sent.find("First answer."), std::string::npos);

  model().Script({ScriptedReply::Text("Fresh.")});
  // An id the service does not know yields a context_reset event instead of an error, and the turn
  // still completes.
  auto unknown = service_->Turn("conv-s", {{"sessionId", "ses-unknown"}});
  EXPECT_FALSE(unknown->WaitFor("context_reset").is_null());
  EXPECT_EQ(LastType(unknown->All()), "turn_complete");
}

TEST_P(ProtocolTest, ImagesAreCheckedOnUploadAndSentToTheModel) {
  auto [host, port] =
      std::pair{std::string("127.0.0.1"), std::stoi(service_->base_url().substr(17))};
  httplib::Client client(host, port);
  httplib::Headers auth{{"Authorization", "Bearer " + service_->token()}};
  // Eight leading bytes, the same as in the oversized case, followed by 64 zero bytes; this is the
  // upload that must be accepted.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0');
  struct Upload {
    std::string bytes;
    int status;
  };
  // All three uploads claim image/png, yet the text is refused with 415, so the service checks the
  // bytes themselves. Over 5 MiB of data gives 413.
  std::vector<Upload> uploads = {
      {png, 200},
      {"just some text", 415},
      {std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5 * 1024 * 1024, 'x'), 413}};
  std::string accepted;
  for (const auto& u : uploads) {
    httplib::MultipartFormDataItems items = {{"file", u.bytes, "image.png", "image/png"}};
    auto res = client.Post("/v1/conversations/conv-img/attachments", auth, items);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, u.status);
    // Only the 200 response carries an attachmentId, which the turn then references.
    if (res->status == 200) accepted = json::parse(res->body).value("attachmentId", "");
  }
  ASSERT_FALSE(accepted.empty());
  model().Script({ScriptedReply::Text("A picture.")});
  auto events = service_->Turn("conv-img", {{"attachmentIds", {accepted}}})->All();
  ASSERT_EQ(LastType(events), "turn_complete");
  std::string sent = model().Requests().back().dump();
  // The image reaches the model in each protocol's own form: a media_type field for Anthropic, or
  // a base64 data URL for OpenAI.
  std::string expected = GetParam() == Protocol::kAnthropic ? "\"media_type\":\"image/png\""
                                                            : "data:image/png;base64,";
  EXPECT_NE(sent.find(expected), std::string::npos);
}

TEST_P(ProtocolTest, ResearchRecordsFollowTheFrontEndsCalls) {
  // Any 2xx status counts as success here.
  auto ok = [](const httplib::Result& r) { return r && r->status >= 200 && r->status < 300; };
  ASSERT_TRUE(ok(service_->Post("/v1/research/projects/p1", {{"name", "Thesis"}})));
  // Posting to a conversation id creates or updates it. Fields left out keep their value, as the
  // later title and projectId checks show.
  ASSERT_TRUE(ok(service_->Post("/v1/research/conversations/c1",
                                {{"title", "Lattices"}, {"pinned", true}, {"projectId", "p1"}})));
  // A null value removes the field, as the later check that pinned is absent shows.
  ASSERT_TRUE(ok(service_->Post("/v1/research/conversations/c1", {{"pinned", nullptr}})));
  ASSERT_TRUE(
      ok(service_->Post("/v1/research/conversations/c1",
                        {{"message", {{"id", "m1"}, {"role", "user"}, {"text", "draft"}}}})));
  ASSERT_TRUE(
      ok(service_->Post("/v1/research/conversations/c1",
                        {{"message", {{"id", "m2"}, {"role", "assistant"}, {"text", "answer"}}}})));
  // Reposting message m1 replaces its text in place, so the list stays m1, m2.
  ASSERT_TRUE(
      ok(service_->Post("/v1/research/conversations/c1",
                        {{"message", {{"id", "m1"}, {"role", "user"}, {"text", "final"}}}})));

  auto state = service_->Get("/v1/research/state");
  ASSERT_TRUE(ok(state));
  json s = json::parse(state->body);
  ASSERT_EQ(s["projects"].size(), 1u);
  EXPECT_EQ(s["projects"][0]["name"], "Thesis");
  ASSERT_EQ(s["conversations"].size(), 1u);
  EXPECT_EQ(s["conversations"][0]["projectId"], "p1");
  EXPECT_EQ(s["conversations"][0]["title"], "Lattices");
  EXPECT_FALSE(s["conversations"][0].contains("pinned"));

  auto conv = service_->Get("/v1/research/conversations/c1");
  ASSERT_TRUE(ok(conv));
  json messages = json::parse(conv->body)["repository"]["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["text"], "final") << "a replaced message keeps its place";
  EXPECT_EQ(messages[1]["id"], "m2");

  // Moving with a null projectId detaches the conversation from its project.
  ASSERT_TRUE(ok(service_->Post("/v1/research/conversations/c1/move", {{"projectId", nullptr}})));
  EXPECT_TRUE(
      json::parse(service_->Get("/v1/research/state")->body)["conversations"][0]["projectId"]
          .is_null());

  // After deletion the ids stay known: updates, moves and re-creation under them get 409 instead
  // of bringing the records back.
  ASSERT_TRUE(ok(service_->Delete("/v1/research/conversations/c1")));
  ASSERT_TRUE(ok(service_->Delete("/v1/research/projects/p1")));
  for (const auto& late :
       {service_->Post("/v1/research/conversations/c1", {{"title", "again"}}),
        service_->Post("/v1/research/conversations/c1/move", {{"projectId", "p1"}}),
        service_->Post("/v1/research/projects/p1", {{"name", "again"}})}) {
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 409);
    EXPECT_NE(late->body.find("record was deleted"), std::string::npos);
  }
  json after = json::parse(service_->Get("/v1/research/state")->body);
  EXPECT_TRUE(after["projects"].empty());
  EXPECT_TRUE(after["conversations"].empty());
}

// The name generator gives each instance a readable suffix, Anthropic or OpenAI, instead of a
// numeric index.
INSTANTIATE_TEST_SUITE_P(BothProtocols, ProtocolTest,
                         ::testing::Values(Protocol::kAnthropic, Protocol::kOpenAI),
                         [](const auto& info) {
                           return info.param == Protocol::kAnthropic ? std::string("Anthropic")
                                                                     : std::string("OpenAI");
                         });

}  // namespace
}  // namespace velmdoc::agentservice::testing

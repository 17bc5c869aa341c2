// A conversation past its context budget is summarised instead of failing.
#include <gtest/gtest.h>

#include "service_harness.h"

namespace velmdoc::agentservice::testing {
namespace {

using nlohmann::json;
using velmdoc::testing::ScriptedReply;

TEST(CompactionTest, ALongConversationGoesOnFromASummary) {
  HarnessOptions options;
  // A 200-token budget makes the 2000-character first answer too large to resend whole on the next
  // turn.
  options.env["VELMDOC_AGENT_CONTEXT_TOKENS"] = "200";
  ServiceHarness service(options);
  ASSERT_TRUE(service.started()) << service.start_error();

  service.model().Script({ScriptedReply::Text(std::string(2000, 'w'))});
  auto first = service.Turn("conv-long", {{"prompt", "first question"}});
  json session = first->WaitFor("session");
  ASSERT_EQ(first->All().back()["type"], "turn_complete");

  // The first scripted reply is used by the summarising request and the second by the real answer,
  // so their order matters.
  service.model().Script(
      {ScriptedReply::Text("SUMMARY-OF-EARLIER"), ScriptedReply::Text("Second answer.")});
  auto second = service.Turn("conv-long",
                             {{"prompt", "second question"}, {"sessionId", session["sessionId"]}});
  EXPECT_FALSE(second->WaitFor("context_compacting").is_null());
  EXPECT_FALSE(second->WaitFor("context_compacted").is_null());
  auto events = second->All();
  ASSERT_EQ(events.back()["type"], "turn_complete") << json(events).dump();

  auto requests = service.model().Requests();
  // The three model requests are the first turn, the summary and the second answer. The last one
  // carries the summary and the new prompt in place of the long answer.
  ASSERT_EQ(requests.size(), 3u);
  std::string last = requests[2].dump();
  EXPECT_NE(last.find("SUMMARY-OF-EARLIER"), std::string::npos);
  EXPECT_NE(last.find("second question"), std::string::npos);
  EXPECT_EQ(last.find(std::string(2000, 'w')), std::string::npos)
      << "the long answer is summarised away";
}

}  // namespace
}  // namespace velmdoc::agentservice::testing

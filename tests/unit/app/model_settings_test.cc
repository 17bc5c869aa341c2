/*
 * Checks that saving model settings through App restarts the agent only when an agent field really
 * changes. A failed restart comes back as a notice, not an error. A model missing from the custom
 * list is refused and nothing is written. Each case starts from a normalized config saved in a
 * fresh temporary home, applies one edit to a copy, and compares the restart count, the returned
 * notice or error, and what config::Load reads back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "app/app.h"
#include "support/temp_dir.h"

namespace velmdoc::app {
namespace {

using testing::TempHome;

// Turns on a custom agent whose selected model a-one is in a two-entry list, so cases can switch
// to a-two, which is listed, or to not-listed, which is refused.
config::Config WithCustomAgent(config::Config c) {
  c.AgentCustom = true;
  c.AgentBaseURL = "http://127.0.0.1:9/v1";
  c.AgentAPIKey = "sk-agent";
  c.AgentModels = {"a-one", "a-two"};
  c.AgentModel = "a-one";
  return c;
}

TEST(SaveModelSettingsTest, RestartsTheAgentOnlyForAgentChanges) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
    bool restart_fails;
    int want_restarts;
    std::string want_notice;
    std::string want_error;
  };
  // Clearing AgentProtocol expects no restart, so an empty protocol must compare equal to the
  // protocol that Normalize stored.
  const Case cases[] = {
      {"translation only", [](config::Config& c) { c.PdfTranslatorModel = "velm-swift"; }, false, 0,
       "", ""},
      {"agent model", [](config::Config& c) { c.AgentModel = "a-two"; }, false, 1, "", ""},
      {"agent list",
       [](config::Config& c) {
         c.AgentModels = {"a-one", "a-three"};
       },
       false, 1, "", ""},
      {"agent protocol", [](config::Config& c) { c.AgentProtocol = "openai"; }, false, 1, "", ""},
      {"empty protocol is the stored default", [](config::Config& c) { c.AgentProtocol = ""; },
       false, 0, "", ""},
      {"failed restart is a notice", [](config::Config& c) { c.AgentAPIKey = "sk-new"; }, true, 1,
       "配置已保存；Agent 尚未连接，请在 Agent 状态中重试。", ""},
      {"invalid agent model refused", [](config::Config& c) { c.AgentModel = "not-listed"; }, false,
       0, "", "所选模型不在自定义模型列表中，请重新选择"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // Normalizing before saving makes stored the same value Load returns, so the equality checks
    // below compare like with like.
    const config::Config stored = config::Normalize(WithCustomAgent(config::DefaultConfig()));
    ASSERT_TRUE(config::Save(stored));
    App app(AppOptions{});
    // Counts restarter calls; each case expects either 0 or 1.
    std::atomic<int> restarts = 0;
    app.SetAgentRestarter([&]() -> core::Status {
      ++restarts;
      // With restart_fails the restarter reports an error, which SaveModelSettings must turn into
      // the notice text while still succeeding.
      if (c.restart_fails) return core::Fail(core::Error("agent: not running"));
      return core::Ok();
    });
    config::Config incoming = stored;
    c.change(incoming);
    auto notice = app.SaveModelSettings(incoming);
    EXPECT_EQ(restarts.load(), c.want_restarts);
    // A refused save must leave the file exactly as stored, so Load is compared with the original
    // rather than with incoming.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(notice);
      EXPECT_EQ(notice.error().text(), c.want_error);
      EXPECT_EQ(*config::Load(), stored) << "nothing saved";
      continue;
    }
    ASSERT_TRUE(notice) << notice.error().text();
    EXPECT_EQ(*notice, c.want_notice);
    // A successful save is read back in normalized form. For example, incoming with an empty
    // protocol is compared against its normalized version.
    EXPECT_EQ(*config::Load(), config::Normalize(incoming));
  }
}

}  // namespace
}  // namespace velmdoc::app

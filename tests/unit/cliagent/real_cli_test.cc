// The real codex and Claude Code CLIs, installed from npm into the build tree by the test set-up
// (scripts/install_test_clis.sh). They never reach beyond loopback: their base URLs and proxies
// point at a closed loopback port, and there is no account.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "cli_fixture.h"
#include "cliagent/arguments.h"
#include "cliagent/discovery.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace velmdoc::cliagent {
namespace {

using velmdoc::testing::ScopedEnv;
using velmdoc::testing::TempHome;

const std::string kBin = VELMDOC_TEST_CLIS_DIR "/node_modules/.bin";

// A loopback port nobody listens on.
int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // addr{} leaves sin_port zero, so bind asks the kernel to pick a free ephemeral port on
  // 127.0.0.1. getsockname reads that port back into addr, and closing the socket frees it with no
  // listener left, so connections to it are refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is in network byte order. ntohs turns it back into the plain port number that goes
  // into the URLs.
  return ntohs(addr.sin_port);
}

// Gives each test the installed CLIs with no way out of loopback and no credentials. A test is
// skipped when either executable is missing. Otherwise every variable a CLI could use to reach a
// server or authenticate is set for as long as the fixture lives.
class RealCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both executables must exist. A partial install also skips, so the tests never run one CLI
    // without the other.
    if (!std::filesystem::exists(kBin + "/codex") || !std::filesystem::exists(kBin + "/claude")) {
      GTEST_SKIP() << "the real CLIs are not installed in " << VELMDOC_TEST_CLIS_DIR
                   << " (npm could not reach its registry: see npm-install.log there)";
    }
    const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
    // Each proxy variable is set in both upper and lower case. The key and token variables and
    // both NO_PROXY spellings are given no value, so no inherited credential or proxy exemption
    // reaches the CLI.
    const std::pair<const char*, std::optional<std::string>> vars[] = {
        {"CODEX_HOME", home_.Join(".codex")},
        {"OPENAI_BASE_URL", closed + "/v1"},
        {"ANTHROPIC_BASE_URL", closed},
        {"HTTPS_PROXY", closed},
        {"https_proxy", closed},
        {"HTTP_PROXY", closed},
        {"http_proxy", closed},
        {"ALL_PROXY", closed},
        {"all_proxy", closed},
        {"NO_PROXY", std::nullopt},
        {"no_proxy", std::nullopt},
        {"DISABLE_AUTOUPDATER", "1"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"OPENAI_API_KEY", std::nullopt},
        {"CODEX_API_KEY", std::nullopt},
        {"ANTHROPIC_API_KEY", std::nullopt},
        {"ANTHROPIC_AUTH_TOKEN", std::nullopt},
        {"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt},
    };
    // CODEX_HOME points into the temporary home, and the folder is created so that it exists
    // before codex starts.
    std::filesystem::create_directories(home_.Join(".codex"));
    // env_ keeps each ScopedEnv alive until the fixture is destroyed.
    for (const auto& [name, value] : vars) env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  // Standard output of `program args` (standard error dropped), bounded by a deadline.
  static std::string Output(const std::string& program, std::vector<std::string> args) {
    // The 60-second deadline bounds a CLI that never exits. Cancel releases the context once the
    // process has been waited for.
    core::Context ctx =
        core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(60));
    platform::Process p = platform::CommandContext(ctx, program, std::move(args));
    p.options().std_in = platform::Stdio::Null();
    p.options().std_out = platform::Stdio::Pipe();
    p.options().std_err = platform::Stdio::Null();
    EXPECT_TRUE(p.Start().has_value());
    // All of stdout is read before Wait, so the child cannot block on a full pipe. A failed read
    // yields an empty string, which the callers then assert against.
    std::string out = p.ReadAllStdout().value_or("");
    EXPECT_TRUE(p.Wait().has_value());
    ctx.Cancel();
    return out;
  }

  TempHome home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The PATH seen by discovery starts with a folder that does not exist, so each CLI must be found
// in the second entry. The version probe must then return text containing at least one digit.
TEST_F(RealCLITest, DiscoveryFindsThemAndTheyReportAVersion) {
  VersionCache cache;
  for (const char* name : {"codex", "claude"}) {
    SCOPED_TRACE(name);
    auto found = FindCLIExecutable(name, [](const std::string& var) -> std::optional<std::string> {
      if (var == "PATH") return "/nonexistent:" + kBin;
      return std::nullopt;
    });
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(*found, kBin + "/" + name);
    auto version = cache.Probe(*found);
    ASSERT_TRUE(version.has_value()) << version.error().text();
    EXPECT_NE(version->find_first_of("0123456789"), std::string::npos) << *version;
  }
}

// Checks each argument that TurnArguments builds against the real CLI's own help text, both for a
// new turn and for a resumed session.
TEST_F(RealCLITest, EveryOptionWePassIsInTheirHelp) {
  struct Case {
    Runtime runtime;
    const char* session;
    std::vector<std::string> help_args;
  };
  // Codex has a separate help page for "exec resume", so the resumed case asks for that one.
  // Claude takes the session on the same command, so both of its cases read the single --help
  // page.
  const Case cases[] = {
      {Runtime::kCodex, "", {"exec", "--help"}},
      {Runtime::kCodex, "0199a213-81c0-7800-8aa1-bbab2a035a53", {"exec", "resume", "--help"}},
      {Runtime::kClaude, "", {"--help"}},
      {Runtime::kClaude, "4f2c7d1e", {"--help"}},
  };
  for (const auto& c : cases) {
    const std::string program = kBin + "/" + std::string(RuntimeID(c.runtime));
    const std::string help = Output(program, c.help_args);
    SCOPED_TRACE(program + " " + c.help_args[0]);
    ASSERT_FALSE(help.empty());
    for (const std::string& arg : TurnArguments(c.runtime, c.session)) {
      // The session id and the subcommand words are positional and appear in no option list, so
      // they are not looked up.
      if (arg == c.session || arg == "exec" || arg == "resume") continue;
      if (arg == "-") {
        EXPECT_NE(help.find("stdin"), std::string::npos) << "\"-\" reads the prompt from stdin";
        continue;
      }
      // For "--flag=value" this keeps "--flag", and the value is then checked on its own. Without
      // '=', find returns npos and substr keeps the whole argument.
      std::string flag = arg.substr(0, arg.find('='));
      EXPECT_NE(help.find(flag), std::string::npos) << flag;
      if (flag != arg) {
        EXPECT_NE(help.find(arg.substr(flag.size() + 1)), std::string::npos) << arg;
      }
    }
  }
  // The resumed codex turn uses the "resume" subcommand, so the exec help must list it.
  EXPECT_NE(Output(kBin + "/codex", {"exec", "--help"}).find("resume"), std::string::npos);
}

// Runs one real turn per CLI with no account. Each must end in exactly one final event: an error
// carrying the CLI's own "Not logged in" text.
TEST_F(RealCLITest, WithoutAnAccountATurnEndsWithTheCLIsOwnAuthenticationError) {
  testing::EventLog events;
  Turns turns({events.Sink(), [](const std::string& name) -> core::Result<std::string> {
                 return kBin + "/" + name;
               }});
  // "mcp" names a claude subcommand and "-v" an option: both must reach the agent as prompts.
  ASSERT_TRUE(turns.Run({"codex-turn", "codex", "-v", ""}).has_value());
  ASSERT_TRUE(turns.Run({"claude-turn", "claude", "mcp", ""}).has_value());
  for (const char* id : {"codex-turn", "claude-turn"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(events.WaitFinal(id, std::chrono::seconds(90)));
    auto all = events.Events(id);
    EXPECT_EQ(events.FinalCount(id), 1);
    // The final event must be the last one sent, and for both CLIs it is the authentication error.
    EXPECT_EQ(all.back()["type"], "error");
    EXPECT_NE(all.back()["message"].get<std::string>().find("Not logged in"), std::string::npos)
        << all.back().dump();
  }
  auto claude = events.Events("claude-turn");
  // A session event first shows that claude began a turn with "mcp" as the prompt.
  EXPECT_EQ(claude.front()["type"], "session") << "the prompt started a turn, not a subcommand";
  turns.Shutdown();
}

}  // namespace
}  // namespace velmdoc::cliagent

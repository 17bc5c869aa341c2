// Stands in for the codex and Claude Code command-line agents: installed under the name
// "codex" or "claude", it answers one turn in that CLI's JSON-lines shape. The prompt arrives on
// standard input; its first word picks the behaviour (see README.md), the rest is echoed back.
// Each start appends {"pid","args","prompt"} as one JSON line to fake-cli.log beside the
// program, and "--version" prints a version line. Everything ends by itself after two minutes.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

bool codex = true;

void Out(const json& line) { std::cout << line.dump() << "\n" << std::flush; }

void Err(const std::string& text) { std::cerr << text << "\n" << std::flush; }

void Log(const std::filesystem::path& self, const std::vector<std::string>& args,
         const std::string& prompt, const std::string& extra_key = "", int extra = 0) {
  json entry{{"pid", static_cast<int>(getpid())}, {"args", args}, {"prompt", prompt}};
  if (!extra_key.empty()) entry[extra_key] = extra;
  std::ofstream(self.parent_path() / "fake-cli.log", std::ios::app) << entry.dump() << "\n";
}

[[noreturn]] void BlockForever() {
  for (;;) pause();
}

void Session() {
  if (codex) {
    Out({{"type", "thread.started"}, {"thread_id", "0199a213-81c0-7800-8aa1-bbab2a035a53"}});
    Out({{"type", "turn.started"}});
  } else {
    Out({{"type", "system"}, {"subtype", "init"}, {"session_id", "4f2c7d1e-claude-session"}});
  }
}

void Answer(const std::string& text) {
  if (codex) {
    Out({{"type", "item.completed"},
         {"item", {{"id", "item_9"}, {"type", "agent_message"}, {"text", text}}}});
  } else {
    json block{{"type", "text"}, {"text", text}};
    Out({{"type", "assistant"},
         {"message", {{"role", "assistant"}, {"content", json::array({block})}}}});
  }
}

void Final(const std::string& text) {
  if (codex) {
    Out({{"type", "turn.completed"},
         {"usage", {{"input_tokens", 1200}, {"cached_input_tokens", 0}, {"output_tokens", 34}}}});
  } else {
    Out({{"type", "result"},
         {"subtype", "success"},
         {"is_error", false},
         {"result", text},
         {"usage", {{"input_tokens", 1200}, {"output_tokens", 34}}}});
  }
}

void ToolUse() {
  if (codex) {
    json item{{"id", "item_1"},
              {"type", "command_execution"},
              {"command", "bash -lc ls"},
              {"aggregated_output", ""},
              {"status", "in_progress"}};
    Out({{"type", "item.started"}, {"item", item}});
    item["aggregated_output"] = "paper.pdf\n";
    item["exit_code"] = 0;
    item["status"] = "completed";
    Out({{"type", "item.completed"}, {"item", item}});
    Out({{"type", "item.completed"},
         {"item", {{"id", "item_2"}, {"type", "reasoning"}, {"text", "Listing the folder."}}}});
  } else {
    Out(json::parse(R"({"type":"assistant","message":{"content":[
        {"type":"thinking","thinking":"Listing the folder."},
        {"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls"}}]}})"));
    Out(json::parse(R"({"type":"user","message":{"content":[
        {"type":"tool_result","tool_use_id":"toolu_1","content":"paper.pdf\n","is_error":false}]}})"));
  }
}

void Fail() {
  if (codex) {
    Err("Error: Not logged in. Run `codex login` or set CODEX_API_KEY.\n\nStack backtrace:\n   0: "
        "<unknown>");
    std::exit(1);
  }
  Out({{"type", "result"},
       {"subtype", "success"},
       {"is_error", true},
       {"result", "Not logged in · Please run /login"}});
  std::exit(1);
}

// A grandchild in a session of its own that keeps the output pipes open.
int SpawnGrandchild() {
  pid_t child = fork();
  if (child == 0) {
    setsid();
    alarm(120);
    BlockForever();
  }
  return static_cast<int>(child);
}

}  // namespace

int main(int argc, char** argv) {
  alarm(120);
  const std::filesystem::path self = argv[0];
  codex = self.filename() != "claude";
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    Log(self, args, "");
    std::cout << (codex ? "codex-cli 0.177.3" : "2.1.349 (Claude Code)") << "\n";
    return 0;
  }
  std::string prompt((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string mode = prompt.substr(0, prompt.find_first_of(" \n"));
  if (mode == "grandchild") {
    Log(self, args, prompt, "grandchild", SpawnGrandchild());
  } else {
    Log(self, args, prompt);
  }
  if (mode == "fail") Fail();
  Session();
  if (mode == "big") {
    std::string text(1 << 20, 'a');
    Answer(text);
    Final(text);
    return 0;
  }
  if (mode == "noise") {
    std::cout << "Loading model...\n\n[1, 2]\n   \n{not json}\n" << std::flush;
    Answer("after the noise");
    std::cout << (codex ? R"({"type":"turn.completed","usage":{"input_tokens":12.9}})"
                        : R"({"type":"result","result":"after the noise"})")
              << std::flush;  // the last line has no newline
    return 0;
  }
  if (mode == "crash") {
    Answer("half an answer");
    std::cout << R"({"type":"item.comp)" << std::flush;
    std::abort();
  }
  if (mode == "nofinal") {
    Answer("an answer without an end");
    return 0;
  }
  if (mode == "longline") {
    std::cout << R"({"type":"item.completed","item":{"type":"agent_message","text":")"
              << std::string(10485760, 'x') << "\"}}\n"
              << std::flush;
    Answer("never seen");
    BlockForever();
  }
  if (mode == "hang" || mode == "grandchild" || mode == "stream") {
    // An answer that never ends; SIGTERM is ignored.
    signal(SIGTERM, SIG_IGN);
    ToolUse();
    for (int i = 0; mode == "stream"; ++i) {
      Answer("part " + std::to_string(i) + " ");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    BlockForever();
  }
  // Any other prompt: the whole answer, with a tool call; "stderr" interleaves standard error.
  if (mode == "stderr") Err("warning: config file not found, using defaults");
  ToolUse();
  if (mode == "stderr") Err(std::string(100000, 'w'));
  Answer("echo: " + prompt);
  Final("echo: " + prompt);
  return 0;
}

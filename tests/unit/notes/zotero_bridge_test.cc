/*
 * Tests the client for the Zotero notes bridge against a local HTTP server. FakeBridge serves
 * /velmdoc/notes and answers with the status and body set through Answer. Under its mutex it
 * records the token header and each POSTed JSON body, and it counts requests atomically.
 * NotesBridgeToken creates or reads a token kept in the data folder, and ZoteroNotesBridge sends
 * that token with Target, which reads the chosen item, and with Save, which posts a note for that
 * item. The tests cover the token file's format and modes, what is sent, how failures are told
 * apart, and that bad input is refused before any request.
 */
#include "notes/zotero_bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace velmdoc::notes {
namespace {

using nlohmann::json;
using testing::TempDir;

// The third field feeds ID(kNote), which a save must send as exportId.
const Note kNote{"笔记", "正文 $x$", "conv:msg"};
// Library 1 with an eight-character item key, which the validation test accepts where "ABC" or
// library 0 is refused.
const ZoteroNoteTarget kTarget{1, "ABCD1234", "Paper"};

// The plug-in's bridge: answers with whatever the test sets and records what it was sent.
struct FakeBridge {
  testing::LoopbackServer http;
  std::mutex mu;
  int status = 200;          // guarded by mu
  std::string answer;        // guarded by mu
  std::vector<json> posted;  // guarded by mu
  std::string token_seen;    // guarded by mu
  std::atomic<int> calls = 0;

  FakeBridge() {
    // Requests to other paths get nothing set and are not counted. POST bodies are parsed with
    // exceptions off, so a malformed body is stored as a discarded value instead of throwing on
    // the server thread.
    auto reply = [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/velmdoc/notes") return;
      ++calls;
      std::lock_guard lock(mu);
      token_seen = req.get_header_value("X-Velmdoc-Notes-Token");
      if (req.method == "POST") posted.push_back(json::parse(req.body, nullptr, false));
      res.status = status;
      res.set_content(answer, "application/json");
    };
    http.server().Get(".*", reply);
    http.server().Post(".*", reply);
    http.Start();
    // Reset after Start so the count covers only requests made once the server is up.
    calls = 0;
  }
  // Both fields are written under mu because the handler reads them on the server's thread.
  void Answer(int s, std::string body) {
    std::lock_guard lock(mu);
    status = s;
    answer = std::move(body);
  }
  std::string Url() { return http.Url("/velmdoc/notes"); }
};

TEST(NotesBridgeTokenTest, CreatedOnceOwnerOnlyAndChecked) {
  TempDir dir;
  std::string data = dir.Join("data");
  auto token = NotesBridgeToken(data);
  ASSERT_TRUE(token) << token.error().text();
  // The token is 64 lowercase hex characters, written to a file with mode 0600 inside a 0700
  // folder. A second call returns the same token rather than making a new one.
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((data + "/notes-bridge-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*NotesBridgeToken(data), *token);

  // A trailing newline makes the stored token malformed, and it is rejected rather than trimmed.
  testing::WriteAll(data + "/notes-bridge-token", *token + "\n");
  auto with_newline = NotesBridgeToken(data);
  ASSERT_FALSE(with_newline);
  EXPECT_EQ(with_newline.error().text(), "笔记连接令牌格式错误");
}

TEST(ZoteroNotesBridgeTest, ReadsTheTargetAndSavesAChildNoteWithTheToken) {
  TempDir dir;
  FakeBridge fake;
  ZoteroNotesBridge bridge(fake.Url(), dir.path());
  fake.Answer(200, R"({"libraryId": 1, "itemKey": "ABCD1234", "title": "Paper"})");
  auto target = bridge.Target(core::Context::Background());
  ASSERT_TRUE(target) << target.error().text();
  EXPECT_EQ(target->itemKey, "ABCD1234");
  EXPECT_EQ(target->libraryId, 1);
  // The Target request already carried the same token that NotesBridgeToken reads from this data
  // folder.
  EXPECT_EQ(fake.token_seen, *NotesBridgeToken(dir.path()));

  fake.Answer(200, R"({"key": "NOTE0001", "url": "zotero://select/library/items/NOTE0001"})");
  auto saved = bridge.Save(core::Context::Background(), kNote, *target);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ((*saved)["key"], "NOTE0001");
  // The lock is held while reading posted because the server thread appends to it.
  std::lock_guard lock(fake.mu);
  ASSERT_EQ(fake.posted.size(), 1u);
  EXPECT_EQ(fake.posted[0]["note"]["markdown"], kNote.Markdown);
  EXPECT_EQ(fake.posted[0]["target"]["itemKey"], "ABCD1234");
  EXPECT_EQ(fake.posted[0]["exportId"], ID(kNote));
}

TEST(ZoteroNotesBridgeTest, TellsUnreachableRefusedAndUnusableAnswersApart) {
  TempDir dir;
  FakeBridge fake;
  ZoteroNotesBridge bridge(fake.Url(), dir.path());
  struct Case {
    const char* name;
    int status;
    std::string answer;
    std::string want;
  } cases[] = {
      {"refused", 403, "{}", "Zotero 笔记连接返回 403，请确认插件版本、所选文献及资料库写入权限"},
      {"short key", 200, R"({"key": "N1", "url": "zotero://select/x"})", kErrZoteroBadResult.text},
      {"other url", 200, R"({"key": "NOTE0001", "url": "https://x"})", kErrZoteroBadResult.text},
      {"not an object", 200, R"(["NOTE0001"])", kErrZoteroBadResult.text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Answer(c.status, c.answer);
    auto saved = bridge.Save(core::Context::Background(), kNote, kTarget);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), c.want);
  }
  // With the server stopped the request cannot connect, which gives the unreachable kind and its
  // plain text.
  fake.http.Stop();
  auto unreachable = bridge.Target(core::Context::Background());
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(core::Is(unreachable.error(), kErrZoteroUnreachable));
  EXPECT_EQ(unreachable.error().text(), kErrZoteroUnreachable.text);
}

TEST(ZoteroNotesBridgeTest, RefusesABadTargetOrNoteBeforeAnyRequest) {
  TempDir dir;
  FakeBridge fake;
  ZoteroNotesBridge bridge(fake.Url(), dir.path());
  // A three-character item key and a library id of 0 both count as no chosen item. A blank title
  // fails with the note-title kind.
  EXPECT_EQ(bridge.Save(core::Context::Background(), kNote, {1, "ABC", "t"}).error().text(),
            "请先在 Zotero 中选择目标文献");
  EXPECT_EQ(bridge.Save(core::Context::Background(), kNote, {0, "ABCD1234", "t"}).error().text(),
            "请先在 Zotero 中选择目标文献");
  EXPECT_TRUE(core::Is(bridge.Save(core::Context::Background(), {" ", "x", "s"}, kTarget).error(),
                       kErrNoteTitle));
  // None of these calls reached the server.
  EXPECT_EQ(fake.calls.load(), 0);
}

}  // namespace
}  // namespace velmdoc::notes

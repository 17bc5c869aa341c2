/*
 * Checks path rules, generation identity, index lookup and manifest decoding and fetching without
 * running an install. SafeRelativePath and SafePathSegment decide which names may be used under a
 * root, and DeterministicGenerationID derives a generation folder name from a record. LookupTest
 * writes a generation and an index by hand, then damages them to check how Lookup reports missing,
 * broken and unsafe slots. The manifest tests decode the bare and wrapped JSON forms and fetch a
 * manifest from the fake gateway, checking its query.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "resources/json.h"
#include "resources/paths.h"
#include "resources/resources.h"
#include "support/fake_gateway.h"
#include "support/temp_dir.h"

namespace velmdoc::resources {
namespace {

// A well-formed 64-character hash, used where only its shape matters.
const std::string kSHA(64, 'a');

TEST(ResourcePathsTest, RelativePathRules) {
  struct Case {
    std::string path;
    std::string want;  // cleaned path, or the error text
    bool ok;
  } cases[] = {
      {"bin/tool", "bin/tool", true},
      {"a/./b/../c", "a/c", true},
      {"../x", "\"../x\" escapes its root", false},
      {"a/../../x", "\"a/../../x\" escapes its root", false},
      {"a/..", "\"a/..\" escapes its root", false},
      {"C:/x", "\"C:/x\" is not a portable relative path", false},
      {"\\x", "\"\\\\x\" is not a portable relative path", false},
      {"/abs", "\"/abs\" is not a portable relative path", false},
      {"", "\"\" is not a portable relative path", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Returns the cleaned path, so a/./b/../c drops the dot and the b/.. pair to give a/c; errors
    // quote the path with its backslashes escaped.
    auto got = SafeRelativePath(c.path);
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.want);
  }
  // A segment must be one plain name: empty, dot, dot-dot, a name holding either separator and a
  // drive prefix are all refused.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:"})
    EXPECT_FALSE(SafePathSegment(bad)) << bad;
  EXPECT_TRUE(SafePathSegment("engine-1.0"));
}

TEST(ResourcePathsTest, GenerationIdentityFollowsVersionHashAndEntry) {
  Resource base{"r-6g", "engine", "1.0", 1, kSHA, "", "bin/engine", ""};
  const std::string id = DeterministicGenerationID(base);
  // A two-character prefix followed by 64 more characters.
  ASSERT_EQ(id.size(), 66u);
  EXPECT_EQ(id.substr(0, 2), "g-");
  Resource upper = base;
  upper.SHA256 = " " + std::string(64, 'A') + "\n";
  // Surrounding whitespace and upper-case hex give the same identity, so the hash is trimmed and
  // case-folded before use.
  EXPECT_EQ(DeterministicGenerationID(upper), id);
  // Version, hash and entry each feed the identity, so changing any one of them gives a new
  // generation.
  for (auto change : {+[](Resource& r) { r.Version = "1.1"; },
                      +[](Resource& r) { r.SHA256 = std::string(64, 'b'); },
                      +[](Resource& r) { r.EntryRelPath = "bin/other"; }}) {
    Resource r = base;
    change(r);
    EXPECT_NE(DeterministicGenerationID(r), id);
  }
  // An invalid field gives an empty identity rather than an error; Ensure refuses such a record as
  // having an invalid generation identity.
  for (auto breakit :
       {+[](Resource& r) { r.Version = "  "; }, +[](Resource& r) { r.SHA256 = "abc"; },
        +[](Resource& r) { r.ID = ".."; }, +[](Resource& r) { r.EntryRelPath = "../x"; }}) {
    Resource r = base;
    breakit(r);
    EXPECT_EQ(DeterministicGenerationID(r), "");
  }
}

class LookupTest : public ::testing::Test {
 protected:
  // An installed generation of `r` with its entry file, recorded in the index.
  Resource Install(Resource r) {
    // The derived identity names the folder, giving the layout Lookup expects:
    // root/generations/<id>/<generation>/<entry>.
    r.Generation = DeterministicGenerationID(r);
    std::string dir = root_ + "/generations/" + r.ID + "/" + r.Generation;
    std::string entry = dir + "/" + r.EntryRelPath;
    EXPECT_TRUE(core::MakeDirs(core::DirName(entry)));
    // Only the entry file is written, with no version or hash files, and Lookup still succeeds on
    // it.
    testing::WriteAll(entry, "#!/bin/sh\n");
    Index index{3, "runtime", {r}};
    // Written directly with schema 3 and only this record, replacing any earlier index.
    testing::WriteAll(root_ + "/" + kIndexFileName, EncodeIndex(index));
    return r;
  }

  testing::TempDir tmp_;
  std::string root_ = tmp_.Join("resources");
  // These tests only write files and call Lookup, so the download URL is never requested.
  Resource engine_{"r-6g", "engine", "1.0", 10, kSHA, "http://127.0.0.1:9/e.zip", "bin/engine", ""};
};

TEST_F(LookupTest, FindsTheVerifiedEntry) {
  Resource r = Install(engine_);
  auto found = Lookup(root_, "r-6g");
  ASSERT_TRUE(found) << found.error().text();
  // The folder is named after the id engine, not the slot r-6g.
  EXPECT_EQ(found->Entry, root_ + "/generations/engine/" + r.Generation + "/bin/engine");
  // The returned record equals the indexed one, generation included.
  EXPECT_EQ(found->Record, r);
}

TEST_F(LookupTest, MissingIndexOrSlotDoesNotExist) {
  auto none = Lookup(root_, "r-6g");
  ASSERT_FALSE(none);
  // A missing index and an unknown slot both surface as kErrNotExist and differ only in the
  // message.
  EXPECT_TRUE(none.error().Is(core::kErrNotExist));
  EXPECT_EQ(none.error().text(),
            "lookup resource index " + root_ + "/manifest.index.json: file does not exist");
  Install(engine_);
  auto other = Lookup(root_, "r-4e");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(core::kErrNotExist));
  EXPECT_NE(other.error().text().find("lookup resource slot r-4e"), std::string::npos);
}

TEST_F(LookupTest, TamperedPathsMakeTheSlotBroken) {
  struct Case {
    const char* name;
    std::function<void(const std::string& gen)> tamper;
    const char* cause;
  } cases[] = {
      {"generation deleted", [](const std::string& gen) { std::filesystem::remove_all(gen); },
       "inspect resource path component"},
      {"entry folder is a link",
       [](const std::string& gen) {
         // bin becomes a relative link to a real folder holding the same files, so the entry is
         // still reachable but only through a link.
         std::filesystem::rename(gen + "/bin", gen + "/real");
         ASSERT_EQ(::symlink("real", (gen + "/bin").c_str()), 0);
       },
       "resource path contains symlink"},
      {"generation is a link",
       [](const std::string& gen) {
         std::filesystem::rename(gen, gen + "-moved");
         // The generation path itself becomes a link to the moved folder.
         ASSERT_EQ(::symlink((gen + "-moved").c_str(), gen.c_str()), 0);
       },
       "resource path component is not a non-symlink directory"},
      {"entry is a folder",
       [](const std::string& gen) {
         std::filesystem::remove(gen + "/bin/engine");
         std::filesystem::create_directory(gen + "/bin/engine");
       },
       "resource entry is not a regular file"},
      {"entry is a fifo",
       [](const std::string& gen) {
         std::filesystem::remove(gen + "/bin/engine");
         ASSERT_EQ(::mkfifo((gen + "/bin/engine").c_str(), 0600), 0);
       },
       "resource entry is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh root, so damage from an earlier case does not carry over.
    std::filesystem::remove_all(root_);
    Resource r = Install(engine_);
    c.tamper(root_ + "/generations/engine/" + r.Generation);
    auto found = Lookup(root_, "r-6g");
    ASSERT_FALSE(found);
    // Damage makes the slot broken rather than missing; the message wraps the specific cause in
    // parentheses.
    EXPECT_TRUE(found.error().Is(kErrResourceBroken)) << found.error().text();
    EXPECT_NE(
        found.error().text().find("resource slot r-6g is broken: indexed resource is broken ("),
        std::string::npos);
    EXPECT_NE(found.error().text().find(c.cause), std::string::npos) << found.error().text();
  }
}

TEST_F(LookupTest, UnsafeRecordsAreRefused) {
  Resource r = Install(engine_);
  // Each record is rewritten into the index with an id that is not a single plain segment, or with
  // an entry that leaves the generation.
  for (auto [id, entry, want] : {std::tuple{"a/b", "bin/engine", "unsafe resource id"},
                                 std::tuple{"..", "bin/engine", "unsafe resource id"},
                                 std::tuple{"engine", "../engine", "escapes its root"}}) {
    Resource bad = r;
    bad.ID = id;
    bad.EntryRelPath = entry;
    testing::WriteAll(root_ + "/" + kIndexFileName, EncodeIndex(Index{3, "", {bad}}));
    auto found = Lookup(root_, "r-6g");
    ASSERT_FALSE(found);
    EXPECT_NE(found.error().text().find(want), std::string::npos) << found.error().text();
  }
}

TEST(ManifestTest, EnvelopeAndBareFormsDecode) {
  const std::string bare =
      R"({"schemaVersion":2,"profile":"runtime","groups":{"pdf":["r-6g"]},)"
      R"("resources":[{"slot":"r-6g","id":"e","version":"1","size":5,"sha256":"x",)"
      R"("downloadUrl":"u","entryRelPath":"bin/e"}]})";
  // The same manifest as bare JSON, in an envelope with code 200 and msg, and in one with code 0
  // and no msg all decode alike.
  for (const std::string& body : {bare, R"({"code":200,"msg":"ok","data":)" + bare + "}",
                                  R"({"code":0,"data":)" + bare + "}"}) {
    auto m = DecodeManifest(body);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->SchemaVersion, 2);
    EXPECT_EQ(m->Groups.at("pdf"), std::vector<std::string>{"r-6g"});
    ASSERT_EQ(m->Resources.size(), 1u);
    EXPECT_EQ(m->Resources[0].Size, 5);
  }
  // A non-success code fails with the code and msg in the error text.
  auto refused = DecodeManifest(R"({"code":401,"msg":"invalid token","data":{}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "resources manifest code 401: invalid token");
  // A size given as a string fails decoding.
  EXPECT_FALSE(DecodeManifest(R"({"resources":[{"size":"big"}]})"));
}

TEST(ManifestTest, FetchSendsTheProfileQueryAndChecksTheStatus) {
  testing::FakeGateway gateway;
  gateway.Start();
  nlohmann::json runtime = {{"profile", "runtime"},
                            {"resources", nlohmann::json::array({{{"slot", "r-6g"}}})}};
  gateway.Control({{"resourceManifests", {{"runtime", runtime}}}});
  // Slashes and spaces after the base URL and spaces around the profile are trimmed: the fetch
  // succeeds, and the query carries runtime.
  auto m = FetchManifest(core::Context::Background(), gateway.url() + "//  ", " runtime ", "linux",
                         "amd64", "1.2.20");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Profile, "runtime");
  auto calls = gateway.State()["calls"];
  ASSERT_EQ(calls.size(), 1u);
  // Exactly these four parameters are sent.
  EXPECT_EQ(calls[0]["query"], (nlohmann::json{{"appVersion", "1.2.20"},
                                               {"arch", "amd64"},
                                               {"platform", "linux"},
                                               {"profile", "runtime"}}));
  // A 503 status fails the fetch.
  gateway.Control({{"faults", {{"/api/resources/manifest", {{"status", 503}}}}}});
  auto failed = FetchManifest(core::Context::Background(), gateway.url(), "runtime", "linux",
                              "amd64", "1.2.20");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "resources manifest HTTP 503");
  // A base of only spaces and a slash trims to nothing and is refused.
  EXPECT_EQ(FetchManifest(core::Context::Background(), " / ", "p", "l", "a", "v").error().text(),
            "API base URL is empty");
}

}  // namespace
}  // namespace velmdoc::resources

/*
 * Tests unpacking and fetching the layout engine's asset bundle. BuildZip writes archives with
 * libzip, including directory entries and entries marked as Unix links, and DeclareSize patches an
 * entry's declared size to make an inconsistent archive. UnzipTo must keep every entry inside the
 * destination, skip links, enforce a total size bound, and leave neither partial output nor a
 * scratch folder. AssetsTest points the data folder at a temporary home and TMPDIR at a folder of
 * its own, so CheckAssets and EnsureAssets work on a private cache and leftover downloads can be
 * seen. AssetsServer serves an archive and its SHA-256 file over loopback and records the paths
 * asked for.
 */
#include "pdftranslator/assets.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/crypto.h"
#include "core/files.h"
#include "pdftranslator/assets_unzip.h"
#include "pdftranslator/types.h"
#include "support/temp_dir.h"

namespace velmdoc::pdftranslator {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  std::string content;
  bool symlink = false;  // stored with Unix link mode bits; content is the target
};

// Writes a ZIP archive with libzip.
void BuildZip(const std::string& path, const std::vector<Entry>& entries) {
  int err = 0;
  // ZIP_TRUNCATE replaces any archive already at path.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const Entry& e : entries) {
    zip_int64_t index;
    // Names ending in '/' become directory entries, and their content is ignored.
    if (!e.name.empty() && e.name.back() == '/') {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // With freep 0, libzip does not own the buffer, and the data is read at zip_close, so
      // entries must stay alive until then.
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(za);
    if (e.symlink) {
      // A Unix mode is kept in the high 16 bits of the external attributes, so S_IFLNK | 0777
      // shifted left by 16 marks the entry as a link.
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  ASSERT_EQ(zip_close(za), 0);
}

// Writes a file, creating its folders.
void Put(const std::string& path, const std::string& data) {
  ASSERT_TRUE(core::MakeDirs(core::DirName(path)));
  testing::WriteAll(path, data);
}

// Holds a fonts folder with one font, the doclayout model under models, and cmap and tiktoken
// files, which is enough for CheckAssets to report ready.
std::vector<Entry> CompleteAssets() {
  return {{"fonts/", ""},        {"fonts/SourceHanSerif.ttf", "font"},
          {"models/", ""},       {std::string("models/") + kDocLayoutModel, "onnx"},
          {"cmap/a.json", "{}"}, {"tiktoken/cl100k", "t"}};
}

// Names that climb out through ".." are skipped, while a name with a leading '/' lands inside as
// dest/abs.txt. UnzipTo still succeeds overall.
TEST(UnzipTest, EntriesThatLeaveTheDestinationAreSkipped) {
  testing::TempDir tmp;
  const std::string dest = tmp.Join("sandbox/dest");
  const std::string zip = tmp.Join("a.zip");
  BuildZip(zip, {{"../evil.txt", "1"},
                 {"..\\evil.txt", "2"},
                 {"fonts/../../evil2.txt", "3"},
                 {"a/b/../../../../evil3.txt", "4"},
                 {"/abs.txt", "5"},
                 {"fonts/ok.ttf", "ok"}});
  ASSERT_TRUE(UnzipTo(zip, dest));
  EXPECT_EQ(testing::ReadAll(dest + "/fonts/ok.ttf"), "ok");
  EXPECT_EQ(testing::ReadAll(dest + "/abs.txt"), "5");  // rooted names stay inside
  // Each path is where an escaping name would land if resolved from dest. For example,
  // dest/a/b/../../../.. is the temporary root itself.
  for (const char* outside : {"sandbox/evil.txt", "sandbox/evil2.txt", "evil3.txt", "evil.txt"}) {
    EXPECT_FALSE(core::Exists(tmp.Join(outside))) << outside;
  }
  // The backslash name is not kept as a literal file name either.
  EXPECT_FALSE(core::Exists(dest + "/..\\evil.txt"));
}

TEST(UnzipTest, NoLinkIsCreatedOrFollowed) {
  testing::TempDir tmp;
  const std::string dest = tmp.Join("dest");
  const std::string outside = tmp.Join("outside");
  ASSERT_TRUE(core::MakeDirs(outside));
  ASSERT_TRUE(core::MakeDirs(dest));
  // A link already in the destination must not carry entries out of it.
  ASSERT_EQ(::symlink(outside.c_str(), (dest + "/fonts").c_str()), 0);
  const std::string zip = tmp.Join("links.zip");
  // The link entry points at an absolute path outside dest, and fonts/x.ttf would pass through the
  // planted link if it were followed.
  BuildZip(zip, {{"models/passwd", "/etc/passwd", true}, {"fonts/x.ttf", "x"}});
  ASSERT_TRUE(UnzipTo(zip, dest));

  struct stat st {};
  EXPECT_NE(::lstat((dest + "/models/passwd").c_str(), &st), 0) << "a link entry is skipped";
  // dest/fonts ends as a real directory with the file inside, and outside stays empty, so the
  // planted link was neither followed nor kept.
  ASSERT_EQ(::lstat((dest + "/fonts").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(testing::ReadAll(dest + "/fonts/x.ttf"), "x");
  EXPECT_TRUE(fs::is_empty(outside));
}

// Rewrites the uncompressed size of the archive's only entry in both of its headers.
void DeclareSize(const std::string& zip, std::uint32_t size) {
  std::string data = testing::ReadAll(zip);
  auto patch = [&](std::string_view signature, std::size_t offset) {
    std::size_t at = data.find(signature);
    ASSERT_NE(at, std::string::npos);
    // Writes the size little-endian. In the ZIP format, offsets 22 and 24 hold the uncompressed
    // size in the local header and the central directory header. The first match is used, which
    // fits an archive with only one entry.
    for (int i = 0; i < 4; ++i) data[at + offset + i] = static_cast<char>(size >> (8 * i));
  };
  patch(std::string_view("PK\x03\x04", 4), 22);
  patch(std::string_view("PK\x01\x02", 4), 24);
  testing::WriteAll(zip, data);
}

// Gives relative paths of both files and folders, sorted, for comparison with the expected names.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UnzipTest, BadEntriesAreSkippedOrRefusedAndNothingPartialIsLeft) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::uint32_t declared_size;  // 0: as written
    bool ok;
    const core::ErrorKind* kind;
    std::vector<std::string> added;  // under dest, when ok
  };
  // 1 MiB of zeros compresses to very little but expands past the 64 KiB bound used below.
  const std::string zeros(1 << 20, '\0');
  // "./" and "." name the destination itself and are skipped without failing, and a link entry is
  // skipped. Declaring 100 bytes for a 1 MiB entry makes the archive corrupt. A small font plus 1
  // MiB together exceed the total bound.
  const Case cases[] = {
      {"the root itself as an entry",
       {{"./", ""}, {".", "x"}, {"fonts/a.ttf", "a"}},
       0,
       true,
       nullptr,
       {"fonts", "fonts/a.ttf"}},
      {"a link entry",
       {{"fonts/l", "/etc", true}, {"fonts/a.ttf", "a"}},
       0,
       true,
       nullptr,
       {"fonts", "fonts/a.ttf"}},
      {"an entry larger than it declares",
       {{"models/m.onnx", zeros}},
       100,
       false,
       &kErrArchiveCorrupt,
       {}},
      {"a bomb over the total",
       {{"fonts/a.ttf", "a"}, {"models/m.onnx", zeros}},
       0,
       false,
       &kErrArchiveTooLarge,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string dest = tmp.Join("cache/dest");
    // This earlier file must survive both success and failure with its content unchanged.
    Put(dest + "/kept.txt", "old");
    const std::string zip = tmp.Join("a.zip");
    BuildZip(zip, c.entries);
    if (c.declared_size) DeclareSize(zip, c.declared_size);

    // 64 << 10 is 65536 bytes, the total bound for this unpack.
    auto st = UnzipTo(zip, dest, 64 << 10);
    std::vector<std::string> want = c.added;
    want.push_back("kept.txt");
    std::sort(want.begin(), want.end());
    if (c.ok) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.kind)) << st.error().text();
    }
    EXPECT_EQ(Listing(dest), want);
    EXPECT_EQ(testing::ReadAll(dest + "/kept.txt"), "old");
    // The cache listing holds dest itself plus everything in want, so one more entry than want
    // means a scratch folder remains.
    EXPECT_EQ(Listing(tmp.Join("cache")).size(), want.size() + 1) << "scratch folder left behind";
  }
}

class AssetsTest : public ::testing::Test {
 protected:
  // Local archives are looked for under working_dir, and the cache is data_dir/cache/babeldoc
  // inside the temporary home.
  AssetsTest() {
    paths_.working_dir = tree_.Join("wd");
    paths_.data_dir = home_.Join(".velmdoc");
    cache_ = home_.Join(".velmdoc/cache/babeldoc");
  }

  testing::TempHome home_;
  testing::TempDir tree_;
  testing::TempDir tmpdir_;
  // Downloads land under TMPDIR, so the tests can check afterwards that tmpdir_ is empty.
  testing::ScopedEnv tmp_env_{"TMPDIR", tmpdir_.path()};
  EngineSearchPaths paths_;
  std::string cache_;
};

// The layout model alone is not ready. The URL comes back trimmed of its spaces and trailing
// slash.
TEST_F(AssetsTest, StatusNeedsFontsAndTheLayoutModel) {
  ASSERT_TRUE(core::MakeDirs(cache_ + "/fonts"));
  Put(cache_ + "/models/" + kDocLayoutModel, "onnx");
  AssetsStatus s = CheckAssets(paths_, kEngineKindNext, " https://assets.test/engine/ ");
  EXPECT_FALSE(s.Ready) << "an empty fonts folder is not enough";
  EXPECT_TRUE(s.HasDocLayout);
  EXPECT_FALSE(s.HasFonts);
  EXPECT_EQ(s.Detail, "missing fonts and/or doclayout model");
  EXPECT_EQ(s.AssetsURL, "https://assets.test/engine");
  EXPECT_EQ(s.CacheDir, cache_);

  Put(cache_ + "/fonts/a.ttf", "f");
  Put(cache_ + "/models/" + kTableDetModel, "");  // empty does not count
  // Ready needs a non-empty fonts folder and the doclayout model. The table-det model does not
  // affect readiness, and an empty one reports false.
  s = CheckAssets(paths_, kEngineKindNext, "");
  EXPECT_TRUE(s.Ready);
  EXPECT_FALSE(s.HasTableDet);
  EXPECT_EQ(EncodeAssetsStatus(s),
            "{\"ready\":true,\"cacheDir\":\"" + cache_ +
                "\",\"assetsURL\":\"\",\"detail\":\"ready\",\"hasDocLayout\":true,"
                "\"hasFonts\":true,\"hasTableDet\":false}");
}

// The archive is found under engines/PDFMathTranslate/dist for kEngineKindNext, unpacked into the
// cache and kept in place. A ready marker is written, and progress reports 5, 60 and 100.
TEST_F(AssetsTest, LocalArchiveIsUnpackedAndKept) {
  const std::string local =
      paths_.working_dir + "/engines/PDFMathTranslate/dist/babeldoc-assets.zip";
  ASSERT_TRUE(core::MakeDirs(core::DirName(local)));
  BuildZip(local, CompleteAssets());
  std::vector<int> percents;
  auto st = EnsureAssets(core::Context::Background(), paths_, kEngineKindNext, "",
                         [&](int p, const std::string&) { percents.push_back(p); });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(CheckAssets(paths_, kEngineKindNext, "").Ready);
  EXPECT_TRUE(core::IsRegularFile(local));
  EXPECT_TRUE(core::IsRegularFile(cache_ + "/.assets-ready"));
  EXPECT_EQ(percents, (std::vector<int>{5, 60, 100}));
}

// An archive under the -Next folder is also found and unpacked. Without the model the check
// afterwards fails, and no ready marker is written.
TEST_F(AssetsTest, IncompleteArchiveIsReported) {
  const std::string local =
      paths_.working_dir + "/engines/PDFMathTranslate-Next/dist/babeldoc-assets.zip";
  ASSERT_TRUE(core::MakeDirs(core::DirName(local)));
  BuildZip(local, {{"fonts/a.ttf", "f"}});
  auto st = EnsureAssets(core::Context::Background(), paths_, kEngineKindNext, "", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "pdftranslator: assets still incomplete after download (missing fonts and/or "
            "doclayout model)");
  EXPECT_FALSE(core::Exists(core::JoinPath(cache_, kAssetsReadyMarker)));
}

// Serves the assets archive on 127.0.0.1 and records the paths asked for.
class AssetsServer {
 public:
  explicit AssetsServer(std::string archive) : archive_(std::move(archive)) {
    // Any path containing "missing" gets 404. A .sha256 path gets a digest line in sha256sum
    // style, which is the digest of "x" when the path contains "badsum", so the checksum cannot
    // match.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        paths_.push_back(req.path);
      }
      if (req.path.find("missing") != std::string::npos) {
        res.status = 404;
        return;
      }
      // The archive is read again for each request.
      std::string archive = testing::ReadAll(archive_);
      if (req.path.ends_with(".sha256")) {
        std::string sum =
            core::Sha256Hex(req.path.find("badsum") != std::string::npos ? "x" : archive);
        res.set_content(sum + "  babeldoc-assets.zip\n", "text/plain");
        return;
      }
      res.set_content(archive, "application/zip");
    });
    server_.set_keep_alive_max_count(1);  // nothing lingers for stop() to wait on
    // Binding to any port lets the system pick a free one, and URL builds addresses from it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~AssetsServer() {
    // stop comes before join so the listening thread can return.
    server_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::string archive_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> paths_;  // guarded by mu_
};

TEST_F(AssetsTest, DownloadedArchiveUsesTheURLRulesAndIsRemoved) {
  const std::string archive = tree_.Join("served.zip");
  BuildZip(archive, CompleteAssets());
  AssetsServer server(archive);
  struct Case {
    const char* name;
    std::string url;
    std::string want_path;
  };
  // A URL ending in '/' (after the space is trimmed) gets babeldoc-assets.zip appended, while a
  // URL that names a .ZIP file is used as it stands.
  const Case cases[] = {
      {"folder URL gets the archive name", server.URL("/engine/v2/") + " ",
       "/engine/v2/babeldoc-assets.zip"},
      {"upper-case .ZIP is used unchanged", server.URL("/pack/Assets.ZIP"), "/pack/Assets.ZIP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The cache is cleared so that each case downloads again instead of finding the assets ready.
    fs::remove_all(cache_, ec);
    auto st = EnsureAssets(core::Context::Background(), paths_, kEngineKindNext, c.url, nullptr);
    ASSERT_TRUE(st) << st.error().text();
    auto asked = server.Paths();
    ASSERT_GE(asked.size(), 2u);
    // The last two requests must be the archive and then its checksum at the same path plus
    // .sha256.
    EXPECT_EQ(asked[asked.size() - 2], c.want_path);
    EXPECT_EQ(asked.back(), c.want_path + ".sha256");
    EXPECT_TRUE(CheckAssets(paths_, kEngineKindNext, "").Ready);
    EXPECT_TRUE(fs::is_empty(tmpdir_.path())) << "the downloaded archive was left behind";
  }

  fs::remove_all(cache_);
  // A 404 on the archive is reported with its status and leaves nothing in TMPDIR.
  auto missing = EnsureAssets(core::Context::Background(), paths_, kEngineKindNext,
                              server.URL("/missing"), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "pdftranslator: download assets status 404");
  EXPECT_TRUE(fs::is_empty(tmpdir_.path()));

  // The archive comes from /badsum/babeldoc-assets.zip, and its checksum file carries a wrong
  // digest, so the download is refused as corrupt and the cache stays not ready.
  auto corrupt = EnsureAssets(core::Context::Background(), paths_, kEngineKindNext,
                              server.URL("/badsum/"), nullptr);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().Is(kErrArchiveCorrupt)) << corrupt.error().text();
  EXPECT_TRUE(fs::is_empty(tmpdir_.path()));
  EXPECT_FALSE(CheckAssets(paths_, kEngineKindNext, "").Ready);

  // " / " is empty once trimmed of spaces and the slash.
  auto empty = EnsureAssets(core::Context::Background(), paths_, kEngineKindNext, " / ", nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "pdftranslator: assets URL empty");
}

// With the cache already ready, EnsureAssets puts the user's OCR detection model from
// data_dir/models/ocr into the cache as the table-det model, with the same content.
TEST_F(AssetsTest, ReadyAssetsReuseTheUsersOCRModel) {
  Put(cache_ + "/fonts/a.ttf", "f");
  Put(cache_ + "/models/" + kDocLayoutModel, "onnx");
  Put(home_.Join(".velmdoc/models/ocr/ch_PP-OCRv4_det_mobile.onnx"), "det");
  ASSERT_TRUE(EnsureAssets(core::Context::Background(), paths_, kEngineKindNext, "", nullptr));
  EXPECT_TRUE(CheckAssets(paths_, kEngineKindNext, "").HasTableDet);
  EXPECT_EQ(testing::ReadAll(cache_ + "/models/" + kTableDetModel), "det");
}

}  // namespace
}  // namespace velmdoc::pdftranslator

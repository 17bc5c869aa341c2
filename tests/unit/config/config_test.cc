/*
 * Tests for loading, saving and normalising the app configuration against a throwaway home folder.
 * Each fixture test builds files under the temporary home's data folder, then calls Load, Save,
 * Normalize or the path helpers and checks the returned record, the file text and the permission
 * bits. Load only normalises records read from a file, while Save writes the record as given.
 * Legacy JSON files are migrated into config.toml. Secret fields are stored in protected form
 * using a key file kept in the same folder.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "config/config_toml.h"
#include "config/output_dir.h"
#include "platform/secrets.h"
#include "support/temp_dir.h"
#include "unit/config/sample_config.h"

namespace velmdoc::config {
namespace {

using testing::ReadAll;
using testing::ScopedEnv;
using testing::TempHome;
using testing::WriteAll;

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Returns the permission bits of a path and records a test failure if stat fails.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask 07777 keeps setuid, setgid and sticky bits, so a result of 0700 also proves none of
  // those are set.
  return st.st_mode & 07777;
}

// Fixture whose TempHome member gives every test a fresh home folder, so files from one test never
// reach another.
class ConfigFileTest : public ::testing::Test {
 protected:
  // The data folder is always the .velmdoc child of the temporary home.
  std::string DataDir() const { return home_.Join(".velmdoc"); }
  std::string FilePath(const std::string& name = "config.toml") const {
    return DataDir() + "/" + name;
  }
  // Creating the folder with 0700 first lets tests place files before any Save; an already
  // existing folder simply makes mkdir fail, which is ignored.
  void WriteFile(const std::string& text, const std::string& name = "config.toml") {
    ::mkdir(DataDir().c_str(), 0700);
    WriteAll(FilePath(name), text);
  }
  // Loads and checks success, but still returns a record when loading fails, so the calling test
  // keeps running and reports its own mismatches.
  Config MustLoad() {
    auto cfg = Load();
    EXPECT_TRUE(cfg) << cfg.error().text();
    return cfg.value_or(Config{});
  }

  TempHome home_;
};

// The first two checks run before USERPROFILE is set, so they see the home-based path; the scoped
// variable then takes priority over HOME.
TEST_F(ConfigFileTest, DataDirectoryPrefersUserProfileOverHome) {
  EXPECT_EQ(AppDataDir().value_or(""), home_.Join(".velmdoc"));
  EXPECT_EQ(ConfigPath().value_or(""), home_.Join(".velmdoc/config.toml"));
  ScopedEnv profile("USERPROFILE", "/profile");
  EXPECT_EQ(AppDataDir().value_or(""), "/profile/.velmdoc");
}

// Covers three cases in order: a new folder, a folder whose mode is too loose, and a symlink in
// the folder's place.
TEST_F(ConfigFileTest, DataFolderIsMadePrivateAndAnExistingOneTightened) {
  const std::string dir = home_.Join(".velmdoc");
  struct stat st {};
  // With umask 022, a folder created with mode 0777 would end up 0755, so a 0700 result shows the
  // mode is set explicitly and not left to the umask.
  mode_t old_mask = ::umask(022);
  // The umask is restored before any ASSERT can return early, so a failure cannot leak the changed
  // mask into later tests.
  auto made = EnsureAppDataDir();
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Loosening the mode by hand checks that an existing folder is tightened, not only a newly
  // created one.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);  // as an older version left it
  ASSERT_TRUE(EnsureAppDataDir());
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  // The link points at the home folder itself, which does exist, so the refusal must come from the
  // path being a link rather than from a missing target.
  ASSERT_EQ(::symlink(home_.path().c_str(), dir.c_str()), 0);
  EXPECT_FALSE(EnsureAppDataDir()) << "a link in the data folder's place must not be used";
}

TEST_F(ConfigFileTest, WithoutHomeLoadGivesDefaultsWithErrorAndSaveFails) {
  // With HOME unset, both directions fail with the not-exist error, and Load reports an error
  // rather than returning defaults silently.
  ScopedEnv no_home("HOME", std::nullopt);
  auto loaded = Load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Is(core::kErrNotExist));
  auto saved = Save(DefaultConfig());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Is(core::kErrNotExist));
}

// With no file present, the result is DefaultConfig exactly, without normalisation: the panel
// width stays 0 here, while Normalize would make it 240.
TEST_F(ConfigFileTest, MissingFileGivesTheUnnormalisedDefaultRecord) {
  Config cfg = MustLoad();
  EXPECT_EQ(cfg, DefaultConfig());
  EXPECT_TRUE(cfg.CloseToTray);
  EXPECT_EQ(cfg.PdfTranslatorModel, "velm-bright");
  EXPECT_EQ(cfg.APIBaseURL, DefaultGatewayBaseURL());
  EXPECT_EQ(cfg.ConvertPanelLeftWidth, 0);
  // Loading alone must not create config.toml.
  EXPECT_FALSE(FileExists(FilePath()));
}

// Each case overwrites the same config.toml and loads it again, so no case depends on the ones
// before it.
TEST_F(ConfigFileTest, FileContentsAreDecodedFinalisedAndNormalised) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const Config&)> check;
  };
  // The cases pin the clamps applied after decoding: concurrency 100 is cut to 64 and 0 becomes
  // the default of 8, while QPS has no ceiling, so 5000 stays 5000.
  const Case kCases[] = {
      {"only close_to_tray false", "close_to_tray = false\n",
       [](const Config& c) {
         EXPECT_FALSE(c.CloseToTray);
         EXPECT_TRUE(c.PreflightHintOnAdd);
       }},
      {"empty file", "",
       [](const Config& c) {
         // An empty file decodes from a zero record: ordinary booleans such as Recursive and
         // OcrEnabled stay false, even though DefaultConfig has them on. Only the four shown here
         // are switched on when their key is absent.
         EXPECT_TRUE(c.CloseToTray);
         EXPECT_TRUE(c.PreflightHintOnAdd);
         EXPECT_TRUE(c.PdfTranslatorNoWatermark);
         EXPECT_TRUE(c.PdfTranslatorAutoGlossary);
         EXPECT_FALSE(c.Recursive);
         EXPECT_FALSE(c.OcrEnabled);
         EXPECT_FALSE(c.WordImageOcr);
         // Normalisation fills zero panel widths with 240 and 260.
         EXPECT_EQ(c.ConvertPanelLeftWidth, 240);
         EXPECT_EQ(c.ConvertPanelRightWidth, 260);
         EXPECT_EQ(c.APIBaseURL, DefaultGatewayBaseURL());
       }},
      {"key named only in a comment keeps false", "# pdf_translator_no_watermark off\n",
       [](const Config& c) {
         // The key's name appearing only inside a comment is enough to stop it from being set to
         // true, so the absence check looks at the raw text, not at the parsed table.
         EXPECT_FALSE(c.PdfTranslatorNoWatermark);
         EXPECT_TRUE(c.PdfTranslatorAutoGlossary);
       }},
      {"concurrency above range", "pdf_translator_request_concurrency = 100\n",
       [](const Config& c) { EXPECT_EQ(c.PdfTranslatorRequestConcurrency, 64); }},
      {"concurrency zero", "pdf_translator_request_concurrency = 0\n",
       [](const Config& c) { EXPECT_EQ(c.PdfTranslatorRequestConcurrency, 8); }},
      {"qps has no upper bound", "pdf_translator_qps = 5000\n",
       [](const Config& c) { EXPECT_EQ(c.PdfTranslatorQPS, 5000); }},
      {"legacy pro model", "pdf_translator_model = \"deepseek-v4-pro\"\n",
       [](const Config& c) { EXPECT_EQ(c.PdfTranslatorModel, "velm-bright"); }},
      {"legacy flash model", "pdf_translator_model = \"deepseek-v4-flash\"\n",
       [](const Config& c) { EXPECT_EQ(c.PdfTranslatorModel, "velm-swift"); }},
      {"other engine name", "pdf_engine = \"mupdf\"\npdf_fallback_to_builtin = false\n",
       [](const Config& c) {
         // An unknown engine name becomes poppler but keeps the stored fallback flag; only an
         // empty engine also forces the fallback flag on.
         EXPECT_EQ(c.PDFEngine, "poppler");
         EXPECT_FALSE(c.PDFFallbackToBuiltin);
       }},
      {"empty engine", "pdf_engine = \"\"\npdf_fallback_to_builtin = false\n",
       [](const Config& c) {
         EXPECT_EQ(c.PDFEngine, "poppler");
         EXPECT_TRUE(c.PDFFallbackToBuiltin);
       }},
      {"narrow panel", "convert_panel_left_width = 100\nconvert_panel_right_width = 100\n",
       [](const Config& c) {
         // Widths are clamped per side: 100 rises to the minimums 160 and 180, and 600 drops to
         // the maximums 520 and 560.
         EXPECT_EQ(c.ConvertPanelLeftWidth, 160);
         EXPECT_EQ(c.ConvertPanelRightWidth, 180);
       }},
      {"wide panel", "convert_panel_left_width = 600\nconvert_panel_right_width = 600\n",
       [](const Config& c) {
         EXPECT_EQ(c.ConvertPanelLeftWidth, 520);
         EXPECT_EQ(c.ConvertPanelRightWidth, 560);
       }},
      {"agent settings saved before the protocol existed",
       "agent_custom = true\nagent_model = \"m\"\n",
       [](const Config& c) { EXPECT_EQ(c.AgentProtocol, "anthropic"); }},
      {"agent protocol in another case", "agent_protocol = \" OpenAI \"\n",
       [](const Config& c) { EXPECT_EQ(c.AgentProtocol, "openai"); }},
      {"unknown agent protocol", "agent_protocol = \"grpc\"\n",
       [](const Config& c) { EXPECT_EQ(c.AgentProtocol, "anthropic"); }},
      {"unknown keys ignored", "no_such_key = [1, 2]\nlocale = \"en\"\n",
       [](const Config& c) { EXPECT_EQ(c.Locale, "en"); }},
      {"old JSON format", R"({"locale": "ja", "closeToTray": false, "cliPort": 9000})",
       [](const Config& c) {
         // The JSON form uses camelCase keys, and booleans missing from it still get the same
         // absent-key defaults as TOML.
         EXPECT_EQ(c.Locale, "ja");
         EXPECT_FALSE(c.CloseToTray);
         EXPECT_EQ(c.CLIPort, 9000);
         EXPECT_TRUE(c.PreflightHintOnAdd);
       }},
      {"legacy gateway key in JSON",
       R"({"gatewayApiKey": "sk-old", "gatewayApiUrl": "https://old.example.test"})",
       [](const Config& c) {
         // Legacy gateway keys fill the key and URL fields only when no current key is present.
         EXPECT_EQ(c.KestoAPIKey, "sk-old");
         EXPECT_EQ(c.KestoAPIURL, "https://old.example.test");
       }},
      {"legacy gateway key never overrides a current one",
       R"({"kestoApiKey": "sk-new", "gatewayApiKey": "sk-old", "gatewayApiUrl": "https://o"})",
       [](const Config& c) {
         // When a current key exists, the legacy URL is also ignored, so the URL stays empty
         // instead of being taken alone.
         EXPECT_EQ(c.KestoAPIKey, "sk-new");
         EXPECT_EQ(c.KestoAPIURL, "");
       }},
      // A typed decoder refuses the whole document; neither TOML nor JSON then applies.
      {"wrong type gives defaults", "locale = \"en\"\nclose_to_tray = \"no\"\n",
       [](const Config& c) { EXPECT_EQ(c, DefaultConfig()); }},
      {"garbage gives defaults", "this is = = not a config",
       [](const Config& c) { EXPECT_EQ(c, DefaultConfig()); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.text);
    c.check(MustLoad());
  }
}

// SampleConfig has to be a fixed point of Normalize, checked at the end of NormalizeTest, or the
// loaded record would differ from the saved one.
TEST_F(ConfigFileTest, SaveWritesPrivateFileThatLoadsBackUnchanged) {
  const Config sample = testing_support::SampleConfig();
  ASSERT_TRUE(Save(sample));
  EXPECT_EQ(ModeOf(DataDir()), 0700u);
  EXPECT_EQ(ModeOf(FilePath()), 0600u);
  EXPECT_EQ(MustLoad(), sample);

  const std::string text = ReadAll(FilePath());
  // A multi-line glossary is written as a literal triple-quoted block that starts with a newline.
  EXPECT_NE(text.find("pdf_translator_glossary = '''\na => b\nc => d'''"), std::string::npos)
      << text;
}

// QPS 0 is written to the file as 0 and only becomes the default of 20 when it is loaded back.
TEST_F(ConfigFileTest, SaveWritesTheRecordWithoutNormalising) {
  Config cfg = DefaultConfig();
  cfg.PdfTranslatorQPS = 0;
  ASSERT_TRUE(Save(cfg));
  EXPECT_NE(ReadAll(FilePath()).find("\npdf_translator_qps = 0\n"), std::string::npos);
  EXPECT_EQ(MustLoad().PdfTranslatorQPS, 20);
}

// Known engine kinds must match exactly, including case; every other value, including an empty
// one, loads as the Next variant, and saving and loading again keeps that result.
TEST_F(ConfigFileTest, EngineChoiceSurvivesTheFileAndOldOrUnknownValuesFallBackToNext) {
  struct Case {
    const char* stored;
    const char* loaded;
  };
  const Case kCases[] = {
      {"velmdoc-engine", "velmdoc-engine"},
      {"PDFMathTranslate", "PDFMathTranslate"},
      {"PDFMathTranslate-Next", "PDFMathTranslate-Next"},
      {"Velmdoc-Engine", "PDFMathTranslate-Next"},
      {"babeldoc", "PDFMathTranslate-Next"},
      {"", "PDFMathTranslate-Next"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stored);
    WriteFile(std::string("pdf_translator_engine_kind = \"") + c.stored + "\"\n");
    Config cfg = MustLoad();
    EXPECT_EQ(cfg.PdfTranslatorEngineKind, c.loaded);
    ASSERT_TRUE(Save(cfg));
    EXPECT_EQ(MustLoad().PdfTranslatorEngineKind, c.loaded);
  }
}

// Each text is one the literal block form cannot hold, such as text containing ''' or CRLF,
// non-UTF-8 bytes, or text that begins with the raw-bytes marker. Saving must still produce a
// valid file that reads back byte for byte.
TEST_F(ConfigFileTest, TextsTheLayoutCannotHoldStillRoundTrip) {
  const std::string kTexts[] = {
      "line one\nhas ''' inside",
      "windows\r\nlines\r\n",
      std::string("latin-1 \xe9t\xe9\nsecond line"),
      std::string(kRawBytesMarker) + "AAAA",
  };
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // The record is normalised first because MustLoad returns a normalised record and the
    // comparison must be like with like.
    Config cfg = Normalize(DefaultConfig());
    cfg.PdfTranslatorGlossary = text;
    cfg.LastOutputDir = text;
    cfg.KestoAPIKey = text;
    ASSERT_TRUE(Save(cfg));
    ASSERT_TRUE(DecodeTOML(ReadAll(FilePath()))) << ReadAll(FilePath());
    EXPECT_EQ(MustLoad(), cfg);
  }
}

// No secret value from the sample may appear anywhere in the saved text, and the Kesto key must be
// written starting with the secret marker.
TEST_F(ConfigFileTest, SecretsAreStoredProtectedAndLoadedPlain) {
  const Config sample = testing_support::SampleConfig();
  ASSERT_TRUE(Save(sample));
  const std::string text = ReadAll(FilePath());
  const std::string kSecrets[] = {
      sample.AccessToken,       sample.RefreshToken,       sample.KestoAPIKey, sample.AgentAPIKey,
      sample.TranslationAPIKey, sample.OSSAccessKeySecret, sample.CLIToken};
  for (const std::string& secret : kSecrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(text.find(secret), std::string::npos);
  }
  EXPECT_NE(text.find("kesto_api_key = \"" + std::string(platform::kSecretMarker)),
            std::string::npos);
  // Empty secrets stay empty rather than becoming protected blobs.
  Config empty = sample;
  empty.CLIToken.clear();
  ASSERT_TRUE(Save(empty));
  EXPECT_NE(ReadAll(FilePath()).find("\ncli_token = \"\"\n"), std::string::npos);
}

// A plain value written by hand is accepted when loading and is replaced by its protected form on
// the next Save.
TEST_F(ConfigFileTest, HandWrittenPlainKeyIsProtectedByTheNextSave) {
  WriteFile("kesto_api_key = \"sk-handwritten-123\"\n");
  Config cfg = MustLoad();
  EXPECT_EQ(cfg.KestoAPIKey, "sk-handwritten-123");
  ASSERT_TRUE(Save(cfg));
  EXPECT_EQ(ReadAll(FilePath()).find("sk-handwritten-123"), std::string::npos);
  EXPECT_EQ(MustLoad().KestoAPIKey, "sk-handwritten-123");
}

// A secret.key of the wrong length makes Save fail before it writes anything, so no clear-text
// refresh token can reach the disk.
TEST_F(ConfigFileTest, SaveWritesNothingWhenSecretsCannotBeProtected) {
  WriteFile("not a 32-byte key", "secret.key");
  Config cfg = DefaultConfig();
  cfg.RefreshToken = "refresh-in-clear";
  auto saved = Save(cfg);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Is(platform::kErrSecretKeyInvalid)) << saved.error().text();
  EXPECT_FALSE(FileExists(FilePath()));
}

// A damaged protected value loads as empty instead of failing the whole load, and the other fields
// are not affected.
TEST_F(ConfigFileTest, UnreadableProtectedValueLoadsEmpty) {
  Config cfg = Normalize(DefaultConfig());
  cfg.KestoAPIKey = "sk-real";
  cfg.AccessToken = "tok";
  ASSERT_TRUE(Save(cfg));
  std::string text = ReadAll(FilePath());
  // Damage only the kesto key's ciphertext.
  std::size_t at = text.find("kesto_api_key = \"") + 17 + platform::kSecretMarker.size() + 20;
  // The offset skips the 17 characters of kesto_api_key = " and then the marker, and lands 20
  // characters into the ciphertext; replacing the character with A, or with B when it already is
  // A, makes sure it changes.
  text[at] = text[at] == 'A' ? 'B' : 'A';
  WriteAll(FilePath(), text);

  Config loaded = MustLoad();
  EXPECT_EQ(loaded.KestoAPIKey, "");
  EXPECT_EQ(loaded.AccessToken, "tok");

  // Without the key file no protected value can be read.
  ASSERT_EQ(::unlink((DataDir() + "/secret.key").c_str()), 0);
  // Once the key file is gone, Load still succeeds, but every protected field, including the
  // access token that was intact before, loads as empty.
  EXPECT_EQ(MustLoad().AccessToken, "");
}

// Loading migrates the legacy file: the record is decoded, config.toml is written with mode 0600,
// the standard header and protected secrets, and the JSON file is removed.
TEST_F(ConfigFileTest, LegacyJSONFileIsMigratedOnceAndDeleted) {
  WriteFile(R"({"locale": "ja", "kestoApiKey": "sk-legacy-secret", "closeToTray": false})",
            "config.json");
  Config cfg = MustLoad();
  EXPECT_EQ(cfg.Locale, "ja");
  EXPECT_FALSE(cfg.CloseToTray);
  EXPECT_EQ(cfg.KestoAPIKey, "sk-legacy-secret");
  EXPECT_FALSE(FileExists(FilePath("config.json")));
  ASSERT_TRUE(FileExists(FilePath()));
  EXPECT_EQ(ModeOf(FilePath()), 0600u);
  const std::string text = ReadAll(FilePath());
  EXPECT_EQ(text.find("sk-legacy-secret"), std::string::npos);
  EXPECT_TRUE(text.starts_with("# Velmdoc Configuration\n"));

  // Once config.toml exists, a legacy file is left alone.
  WriteFile(R"({"locale": "ko"})", "config.json");
  // config.toml now takes priority, so the newer legacy file is neither read nor deleted.
  EXPECT_EQ(MustLoad().Locale, "ja");
  EXPECT_TRUE(FileExists(FilePath("config.json")));
}

// When both legacy files exist, only .config is migrated and removed; config.json stays on disk.
TEST_F(ConfigFileTest, DotConfigIsMigratedBeforeConfigJSON) {
  WriteFile(R"({"locale": "from-dot-config"})", ".config");
  WriteFile(R"({"locale": "from-config-json"})", "config.json");
  EXPECT_EQ(MustLoad().Locale, "from-dot-config");
  EXPECT_FALSE(FileExists(FilePath(".config")));
  EXPECT_TRUE(FileExists(FilePath("config.json")));
}

// A legacy file that cannot be parsed is kept and no config.toml is written, so the next load
// tries the next legacy file; a later success still leaves the broken file in place.
TEST_F(ConfigFileTest, BrokenLegacyFileStaysAndTheNextOneIsTried) {
  WriteFile("{not json", ".config");
  EXPECT_EQ(MustLoad(), DefaultConfig());
  EXPECT_TRUE(FileExists(FilePath(".config")));
  EXPECT_FALSE(FileExists(FilePath()));

  WriteFile(R"({"gatewayApiKey": "sk-gw"})", "config.json");
  EXPECT_EQ(MustLoad().KestoAPIKey, "sk-gw");
  EXPECT_TRUE(FileExists(FilePath(".config")));
  EXPECT_FALSE(FileExists(FilePath("config.json")));
}

// Starting from a zero record shows which fields have a default rule; fields without one, such as
// CloseToTray, stay false.
TEST(NormalizeTest, RestoresDefaultsAndClamps) {
  Config zero;
  Config n = Normalize(zero);
  EXPECT_EQ(n.MDFlavor, "gfm");
  EXPECT_EQ(n.ImageDirName, "images");
  EXPECT_EQ(n.MaxWorkers, 1);
  EXPECT_EQ(n.PDFEngine, "poppler");
  EXPECT_TRUE(n.PDFFallbackToBuiltin);
  EXPECT_EQ(n.APIBaseURL, DefaultGatewayBaseURL());
  EXPECT_EQ(n.PdfScanMode, "auto_ocr");
  EXPECT_EQ(n.PdfImageHandling, "ocr");
  EXPECT_EQ(n.MinOutputChars, 80);
  EXPECT_EQ(n.PdfTranslatorSourceLang, "auto");
  EXPECT_EQ(n.PdfTranslatorTargetLang, "zh-CN");
  EXPECT_EQ(n.PdfTranslatorLayoutMode, "side_by_side");
  EXPECT_EQ(n.PdfTranslatorScanPolicy, "fail");
  EXPECT_EQ(n.PdfTranslatorEngineKind, "PDFMathTranslate-Next");
  EXPECT_EQ(n.PdfTranslatorModel, "velm-bright");
  EXPECT_EQ(n.PdfTranslatorOutputKind, "both");
  EXPECT_EQ(n.PdfTranslatorRequestConcurrency, 8);
  EXPECT_EQ(n.PdfTranslatorRequestTimeoutSec, 180);
  EXPECT_EQ(n.PdfTranslatorQPS, 20);
  EXPECT_EQ(n.PdfTranslatorTimeoutSec, 600);
  EXPECT_EQ(n.AgentRuntime, "builtin");
  EXPECT_EQ(n.ConvertPanelLeftWidth, 240);
  EXPECT_EQ(n.ConvertPanelRightWidth, 260);
  // Settings without a rule are left alone.
  EXPECT_FALSE(n.CloseToTray);
  EXPECT_FALSE(n.Recursive);

  Config odd;
  // The odd values show which fields are repaired and which are kept. The scan mode is matched
  // regardless of case, MEDIA falls back to ocr, a lower-case engine kind becomes the Next
  // variant, and unknown scan policy, output kind, model and runtime are kept as given.
  odd.PdfScanMode = "Auto_OCR";
  odd.PdfImageHandling = "MEDIA";
  odd.PdfTranslatorLayoutMode = "crop_concat";
  odd.PdfTranslatorEngineKind = "pdfmathtranslate";
  odd.PdfTranslatorScanPolicy = "whatever";
  odd.PdfTranslatorOutputKind = "weird";
  odd.PdfTranslatorModel = "Deepseek-v4-pro";
  odd.PdfTranslatorRequestTimeoutSec = 5000;
  odd.AgentRuntime = "claude";
  odd.PDFEngine = "builtin";
  n = Normalize(odd);
  EXPECT_EQ(n.PdfScanMode, "auto_ocr");
  EXPECT_EQ(n.PdfImageHandling, "ocr");
  EXPECT_EQ(n.PdfTranslatorLayoutMode, "crop_concat");
  EXPECT_EQ(n.PdfTranslatorEngineKind, "PDFMathTranslate-Next");
  EXPECT_EQ(n.PdfTranslatorScanPolicy, "whatever");
  EXPECT_EQ(n.PdfTranslatorOutputKind, "weird");
  EXPECT_EQ(n.PdfTranslatorModel, "Deepseek-v4-pro");
  // A request timeout of 5000 seconds is capped at 1800.
  EXPECT_EQ(n.PdfTranslatorRequestTimeoutSec, 1800);
  EXPECT_EQ(n.AgentRuntime, "claude");
  EXPECT_EQ(n.PDFEngine, "builtin");
  // A non-empty engine keeps a false fallback flag; only an empty engine gets it forced on.
  EXPECT_FALSE(n.PDFFallbackToBuiltin);

  const Config sample = testing_support::SampleConfig();
  EXPECT_EQ(Normalize(sample), sample);
}

// The output folder is the last one chosen if set, and otherwise Downloads/Velmdoc under the home
// folder; without HOME there is no default folder and resolving gives an empty string.
TEST(OutputDirTest, LastChoiceWinsOverTheDownloadsFolder) {
  TempHome home;
  EXPECT_EQ(DefaultOutputDir().value_or(""), home.Join("Downloads/Velmdoc"));
  Config cfg;
  EXPECT_EQ(ResolveOutputDir(cfg), home.Join("Downloads/Velmdoc"));
  cfg.LastOutputDir = "/chosen";
  EXPECT_EQ(ResolveOutputDir(cfg), "/chosen");

  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(DefaultOutputDir());
  EXPECT_EQ(ResolveOutputDir(Config{}), "");
}

}  // namespace
}  // namespace velmdoc::config

#include "config/config_toml.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cstdint>
#include <limits>
#include <string>

#include "config/config.h"
#include "unit/config/sample_config.h"

namespace velmdoc::config {
namespace {

TEST(MarshalTOMLTest, DefaultRecordMatchesTheFixedLayout) {
  const std::string golden =
      "# Velmdoc Configuration\n"
      "# Edit with care — invalid values will be reset to defaults on next launch.\n"
      "\n"
      "# --- General ---\n"
      "locale = \"\"\n"
      "close_to_tray = true  # default: true\n"
      "launch_at_login = false\n"
      "context_menu_enabled = false  # Windows only\n"
      "\n"
      "# --- Conversion ---\n"
      "md_flavor = \"gfm\"  # gfm | markdown\n"
      "image_dir_name = \"images\"  # subdirectory for extracted images\n"
      "recursive = true  # include subdirectories on folder import\n"
      "max_workers = 1\n"
      "preflight_hint_on_add = true  # show format check prompt on file add\n"
      "last_output_dir = \"\"\n"
      "\n"
      "# --- PDF Engine ---\n"
      "pdf_engine = \"poppler\"  # poppler | builtin\n"
      "pdf_fallback_to_builtin = true  # auto-downgrade on failure\n"
      "pdf_scan_mode = \"auto_ocr\"  # text_only | auto_ocr | media_only\n"
      "pdf_image_handling = \"ocr\"  # ocr | media\n"
      "\n"
      "# --- OCR ---\n"
      "ocr_enabled = true\n"
      "word_image_ocr = true  # OCR embedded images in Word docs\n"
      "min_output_chars = 80  # minimum chars before auto-OCR kicks in\n"
      "office_repair_enabled = false\n"
      "\n"
      "# --- PDF Translator ---\n"
      "pdf_translator_engine_kind = \"PDFMathTranslate-Next\"  # PDFMathTranslate-Next | "
      "PDFMathTranslate | velmdoc-engine\n"
      "pdf_translator_model = \"velm-bright\"  # KESTO model ID\n"
      "pdf_translator_source_lang = \"auto\"  # auto | en | zh-CN | ja | ko | ...\n"
      "pdf_translator_target_lang = \"zh-CN\"\n"
      "pdf_translator_output_kind = \"both\"  # translated | bilingual | both\n"
      "pdf_translator_layout_mode = \"side_by_side\"  # side_by_side | top_bottom\n"
      "pdf_translator_no_watermark = true\n"
      "pdf_translator_translate_table = false  # requires table-det model\n"
      "pdf_translator_ocr_workaround = false\n"
      "pdf_translator_auto_glossary = true\n"
      "pdf_translator_compat = false\n"
      "pdf_translator_scan_policy = \"fail\"  # fail | fallback | force\n"
      "pdf_translator_request_concurrency = 8\n"
      "pdf_translator_request_timeout_sec = 180\n"
      "pdf_translator_qps = 20\n"
      "pdf_translator_timeout_sec = 600\n"
      "pdf_translator_custom_font = \"\"  # absolute path to .ttf, or empty\n"
      "pdf_translator_glossary = \"\"  # multi-line: source => target per line\n"
      "\n"
      "# --- Object Storage (Image Hosting) ---\n"
      "oss_provider = \"\"  # aliyun | tencent | s3 | r2 | minio\n"
      "oss_region = \"\"\n"
      "oss_endpoint = \"\"  # overrides default region endpoint\n"
      "oss_bucket = \"\"\n"
      "oss_access_key_id = \"\"\n"
      "oss_access_key_secret = \"\"\n"
      "oss_path_prefix = \"\"  # e.g. velmdoc/images/\n"
      "use_image_hosting = false\n"
      "\n"
      "# --- API ---\n"
      "api_base_url = \"" +
      DefaultGatewayBaseURL() +
      "\"\n"
      "kesto_api_key = \"\"\n"
      "kesto_api_url = \"\"\n"
      "velmdoc_ai_model = \"\"  # last selected OPEN KESTO AI model\n"
      "obsidian_vault_path = \"\"\n"
      "agent_custom = false\n"
      "agent_base_url = \"\"\n"
      "agent_api_key = \"\"\n"
      "agent_model = \"\"\n"
      "agent_models = []\n"
      "agent_protocol = \"anthropic\"  # anthropic | openai\n"
      "agent_runtime = \"builtin\"  # builtin | codex | claude\n"
      "translation_custom = false\n"
      "translation_base_url = \"\"\n"
      "translation_api_key = \"\"\n"
      "translation_model = \"\"\n"
      "translation_models = []\n"
      "\n"
      "# --- CLI / HTTP API ---\n"
      "cli_enabled = false\n"
      "cli_port = 0\n"
      "cli_token = \"\"\n"
      "\n"
      "# --- UI Layout (automatically managed) ---\n"
      "convert_panel_left_width = 0\n"
      "convert_panel_right_width = 0\n"
      "\n"
      "# --- Internal (managed by the app — do not edit) ---\n"
      "access_token = \"\"\n"
      "refresh_token = \"\"\n"
      "token_expires = 0\n"
      "user_id = 0\n"
      "is_admin = false\n"
      "privacy_policy_accepted_at = 0\n";
  EXPECT_EQ(MarshalTOML(DefaultConfig()), golden);
}

TEST(MarshalTOMLTest, EveryFieldRoundTripsThroughTheReader) {
  const Config sample = testing_support::SampleConfig();
  auto decoded = DecodeTOML(MarshalTOML(sample));
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, sample);
}

TEST(DecodeTOMLTest, EveryKeyFillsItsOwnField) {
  const std::string text = R"(
md_flavor = "markdown"
image_dir_name = "img"
recursive = true
last_output_dir = "/data/out dir"
max_workers = 3
pdf_engine = "builtin"
pdf_fallback_to_builtin = true
oss_provider = "s3"
oss_endpoint = "https://s3.example.test"
oss_bucket = "bucket"
oss_access_key_id = "AKID"
oss_access_key_secret = "oss-secret-value"
oss_region = "eu-1"
oss_path_prefix = "velmdoc/images/"
use_image_hosting = false
api_base_url = "https://api.example.test"
access_token = "access-token-value"
refresh_token = "refresh-token-value"
token_expires = 1700000000
user_id = 42
is_admin = false
convert_panel_left_width = 300
convert_panel_right_width = 400
close_to_tray = true
launch_at_login = false
context_menu_enabled = true
locale = "en"
cli_enabled = false
cli_port = 7788
cli_token = "cli-token-value"
privacy_policy_accepted_at = 1700000000123
kesto_api_key = "sk-kesto-value"
kesto_api_url = "https://kesto.example.test"
obsidian_vault_path = "/vault/研究"
agent_custom = true
agent_base_url = "https://agent.example.test"
agent_api_key = "sk-agent-value"
agent_model = "claude-x"
agent_models = ["claude-x", "claude-y"]
agent_protocol = "openai"
agent_runtime = "codex"
translation_custom = true
translation_base_url = "http://127.0.0.1:8000/v1"
translation_api_key = "sk-translation-value"
translation_model = "gpt-x"
translation_models = ["gpt-x"]
velmdoc_ai_model = "velm-swift"
ocr_enabled = false
pdf_scan_mode = "media_only"
pdf_image_handling = "media"
word_image_ocr = true
office_repair_enabled = false
min_output_chars = 120
preflight_hint_on_add = true
pdf_translator_source_lang = "en"
pdf_translator_target_lang = "ja"
pdf_translator_layout_mode = "top_bottom"
pdf_translator_glossary = '''
a => b
c => d'''
pdf_translator_compat = false
pdf_translator_scan_policy = "force"
pdf_translator_engine_kind = "PDFMathTranslate"
pdf_translator_model = "velm-swift"
pdf_translator_output_kind = "bilingual"
pdf_translator_translate_table = true
pdf_translator_no_watermark = false
pdf_translator_ocr_workaround = true
pdf_translator_auto_glossary = true
pdf_translator_request_concurrency = 16
pdf_translator_request_timeout_sec = 300
pdf_translator_qps = 50
pdf_translator_custom_font = "/fonts/a.ttf"
pdf_translator_timeout_sec = 900
)";
  auto decoded = DecodeTOML(text);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, testing_support::SampleConfig());
}

TEST(MarshalTOMLTest, EachFieldIsWrittenUnderItsOwnKey) {
  for (const internal::Field& field : internal::Fields()) {
    SCOPED_TRACE(field.toml_key);
    const Config cfg = testing_support::OnlyField(field);
    auto decoded = DecodeTOML(MarshalTOML(cfg));
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, cfg);
  }
}

TEST(FormatTOMLValueTest, ScalarsAndLists) {
  EXPECT_EQ(FormatTOMLValue(std::int64_t{-42}), "-42");
  EXPECT_EQ(FormatTOMLValue(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(FormatTOMLValue(true), "true");
  EXPECT_EQ(FormatTOMLValue(false), "false");
  EXPECT_EQ(FormatTOMLValue(std::vector<std::string>{}), "[]");
  EXPECT_EQ(FormatTOMLValue(std::vector<std::string>{"a", "b\"c", "x\ny"}),
            "[\"a\", \"b\\\"c\", \"x\\ny\"]");
}

TEST(FormatTOMLValueTest, TextForms) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case kCases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"C:\\fonts\\a \"b\".ttf", "\"C:\\\\fonts\\\\a \\\"b\\\".ttf\""},
      {"tab\there\x01\x1f\x7f", "\"tab\\there\\u0001\\u001F\\u007F\""},
      {"\b\f\r", "\"\\b\\f\\r\""},
      {"中文 ✓", "\"中文 ✓\""},
      {"a\xc2\x85z", "\"a\\u0085z\""},
      {"a => b\nc => d", "'''\na => b\nc => d'''"},
      {"\nstarts with newline", "'''\n\nstarts with newline'''"},
      {"ends with quote'\n'", "'''\nends with quote'\n''''"},
      // Forms the literal string cannot carry fall back to escapes.
      {"x '''\ny", "\"x '''\\ny\""},
      {"a\r\nb", "\"a\\r\\nb\""},
      {"a\n\x01", "\"a\\n\\u0001\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatTOMLValue(c.text), c.want);
  }
}

TEST(FormatTOMLValueTest, AwkwardTextsStayValidAndReadBackExactly) {
  const std::string kTexts[] = {
      "x '''\ny",
      "'''\n'''",
      "a\r\nb\r\n",
      "ends with quotes''\nz''",
      std::string("bad \xff\xfe utf8"),
      std::string("bad\n\xc0\xaf multi-line"),
      std::string(kRawBytesMarker) + "looks marked",
      std::string("nul\0byte", 8),
      "\xed\xa0\x80 surrogate",
  };
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    Config cfg;
    cfg.PdfTranslatorGlossary = text;
    cfg.AgentModels = {text, "ok"};
    std::string file = MarshalTOML(cfg);
    auto parsed = toml::parse(file);  // throws on invalid TOML
    (void)parsed;
    auto decoded = DecodeTOML(file);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(decoded->PdfTranslatorGlossary, text);
    EXPECT_EQ(decoded->AgentModels, cfg.AgentModels);
  }
}

TEST(DecodeTOMLTest, IgnoresUnknownKeysAndRefusesWrongTypes) {
  auto ok =
      DecodeTOML("unknown = 5\n[other]\nclose_to_tray = \"nested, ignored\"\nlocale = \"x\"\n");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Locale, "");
  EXPECT_FALSE(ok->CloseToTray);

  const std::string kWrong[] = {
      "close_to_tray = \"yes\"\n",   "max_workers = 1.5\n",    "locale = 3\n",
      "agent_models = [\"a\", 2]\n", "agent_models = \"a\"\n", "last_output_dir = 1979-05-27\n",
      "md_flavor = { a = 1 }\n",
  };
  for (const std::string& text : kWrong) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeTOML(text));
  }
  EXPECT_FALSE(DecodeTOML("{\"mdFlavor\": \"gfm\"}"));
  EXPECT_FALSE(DecodeTOML("a = 1\na = 2\n"));
}

}  // namespace
}  // namespace velmdoc::config

/*
 * Tests the JSON form of Config. ToJSON writes the keys in the order of the internal::Fields
 * table, leaving out only the empty agentRuntime and the zero privacyPolicyAcceptedAt. FromJSON
 * reads the text back, treats missing or null keys as zero values, and rejects values of the wrong
 * JSON type. The round trip is checked on a full sample and again with only one field set at a
 * time.
 */
#include "config/config_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_fields.h"
#include "unit/config/sample_config.h"

namespace velmdoc::config {
namespace {

TEST(ConfigJSONTest, KeysFollowTheFieldOrderWithTheirExactSpelling) {
  const Config sample = testing_support::SampleConfig();
  // ordered_json keeps insertion order, so the item order below is the order in which ToJSON wrote
  // the keys.
  const nlohmann::ordered_json json = ToJSON(sample);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  const std::vector<std::string> want = {"mdFlavor",
                                         "imageDirName",
                                         "recursive",
                                         "lastOutputDir",
                                         "maxWorkers",
                                         "pdfEngine",
                                         "pdfFallbackToBuiltin",
                                         "ossProvider",
                                         "ossEndpoint",
                                         "ossBucket",
                                         "ossAccessKeyId",
                                         "ossAccessKeySecret",
                                         "ossRegion",
                                         "ossPathPrefix",
                                         "useImageHosting",
                                         "apiBaseURL",
                                         "accessToken",
                                         "refreshToken",
                                         "tokenExpires",
                                         "userId",
                                         "isAdmin",
                                         "convertPanelLeftWidth",
                                         "convertPanelRightWidth",
                                         "closeToTray",
                                         "launchAtLogin",
                                         "contextMenuEnabled",
                                         "locale",
                                         "cliEnabled",
                                         "cliPort",
                                         "cliToken",
                                         "privacyPolicyAcceptedAt",
                                         "kestoApiKey",
                                         "kestoApiUrl",
                                         "obsidianVaultPath",
                                         "agentCustom",
                                         "agentBaseUrl",
                                         "agentApiKey",
                                         "agentModel",
                                         "agentModels",
                                         "agentProtocol",
                                         "agentRuntime",
                                         "translationCustom",
                                         "translationBaseUrl",
                                         "translationApiKey",
                                         "translationModel",
                                         "translationModels",
                                         "velmQuillAIModel",
                                         "ocrEnabled",
                                         "pdfScanMode",
                                         "pdfImageHandling",
                                         "wordImageOcr",
                                         "officeRepairEnabled",
                                         "minOutputChars",
                                         "preflightHintOnAdd",
                                         "pdfTranslatorSourceLang",
                                         "pdfTranslatorTargetLang",
                                         "pdfTranslatorLayoutMode",
                                         "pdfTranslatorGlossary",
                                         "pdfTranslatorCompat",
                                         "pdfTranslatorScanPolicy",
                                         "pdfTranslatorEngineKind",
                                         "pdfTranslatorModel",
                                         "pdfTranslatorOutputKind",
                                         "pdfTranslatorTranslateTable",
                                         "pdfTranslatorNoWatermark",
                                         "pdfTranslatorOCRWorkaround",
                                         "pdfTranslatorAutoGlossary",
                                         "pdfTranslatorRequestConcurrency",
                                         "pdfTranslatorRequestTimeoutSec",
                                         "pdfTranslatorQPS",
                                         "pdfTranslatorCustomFont",
                                         "pdfTranslatorTimeoutSec"};
  // The sample sets every field, so all 72 keys appear, including the two that a zero value drops.
  EXPECT_EQ(keys, want);

  // Keys whose capitalisation does not follow one pattern, with the field each one carries.
  EXPECT_EQ(json.at("apiBaseURL"), sample.APIBaseURL);
  EXPECT_EQ(json.at("ossAccessKeyId"), sample.OSSAccessKeyID);
  EXPECT_EQ(json.at("userId"), sample.UserID);
  EXPECT_EQ(json.at("kestoApiKey"), sample.KestoAPIKey);
  EXPECT_EQ(json.at("kestoApiUrl"), sample.KestoAPIURL);
  EXPECT_EQ(json.at("agentBaseUrl"), sample.AgentBaseURL);
  EXPECT_EQ(json.at("translationApiKey"), sample.TranslationAPIKey);
  // This key and the field it carries have different names, so a mapping between them must be
  // kept.
  EXPECT_EQ(json.at("velmQuillAIModel"), sample.VelmpilotModel);
  EXPECT_EQ(json.at("pdfTranslatorOCRWorkaround"), sample.PdfTranslatorOCRWorkaround);
  EXPECT_EQ(json.at("pdfTranslatorQPS"), sample.PdfTranslatorQPS);
  EXPECT_EQ(json.at("privacyPolicyAcceptedAt"), sample.PrivacyPolicyAcceptedAt);
  EXPECT_EQ(json.at("agentModels"), nlohmann::json(sample.AgentModels));
}

// Of the 72 keys, only agentRuntime and privacyPolicyAcceptedAt are left out, giving 70. Other
// zero values are still written: "" for strings, 0 for numbers and an empty array for lists.
TEST(ConfigJSONTest, LeavesOutEmptyRuntimeAndZeroPrivacyTimeOnly) {
  const nlohmann::ordered_json json = ToJSON(Config{});
  EXPECT_FALSE(json.contains("agentRuntime"));
  EXPECT_FALSE(json.contains("privacyPolicyAcceptedAt"));
  EXPECT_EQ(json.size(), 70u);
  EXPECT_EQ(json.at("locale"), "");
  EXPECT_EQ(json.at("cliPort"), 0);
  EXPECT_EQ(json.at("translationModels"), nlohmann::json::array());
}

TEST(ConfigJSONTest, RoundTripsEveryField) {
  const Config sample = testing_support::SampleConfig();
  // Dumping and reparsing sends the data through text, as when the config is stored.
  auto back = FromJSON(nlohmann::json::parse(ToJSON(sample).dump()));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, sample);

  // Each field is set alone, so a field written under the wrong key or lost on reading cannot hide
  // behind the others.
  for (const internal::Field& field : internal::Fields()) {
    SCOPED_TRACE(field.json_key);
    const Config one = testing_support::OnlyField(field);
    auto decoded = FromJSON(nlohmann::json::parse(ToJSON(one).dump()));
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, one);
  }
}

// Null is read like a missing key and unknown keys are ignored. A null document decodes to a
// default Config.
TEST(ConfigJSONTest, MissingAndNullKeysTakeZeroValues) {
  auto cfg = FromJSON(nlohmann::json::parse(
      R"({"locale": "en", "closeToTray": null, "agentModels": null, "unknown": {"x": 1}})"));
  ASSERT_TRUE(cfg) << cfg.error().text();
  Config want;
  want.Locale = "en";
  EXPECT_EQ(*cfg, want);
  auto null_doc = FromJSON(nlohmann::json());
  ASSERT_TRUE(null_doc);
  EXPECT_EQ(*null_doc, Config{});
}

TEST(ConfigJSONTest, WrongTypesAreErrors) {
  // Booleans accept neither strings nor numbers. Integers reject fractions, strings and
  // 18446744073709551615, the largest unsigned 64-bit value. String lists must hold only strings.
  // A top-level array or string is refused.
  const char* kCases[] = {
      R"({"closeToTray": "true"})",
      R"({"closeToTray": 1})",
      R"({"cliPort": 1.5})",
      R"({"cliPort": "80"})",
      R"({"cliPort": 18446744073709551615})",
      R"({"locale": 5})",
      R"({"locale": {"a": 1}})",
      R"({"agentModels": "a"})",
      R"({"agentModels": ["a", 1]})",
      R"([1, 2])",
      R"("text")",
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(FromJSON(nlohmann::json::parse(text)));
  }
  // 9223372036854775807 is the largest signed 64-bit value. It is accepted and kept whole.
  auto big = FromJSON(nlohmann::json::parse(R"({"cliPort": 9223372036854775807})"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->CLIPort, 9223372036854775807);
}

}  // namespace
}  // namespace velmdoc::config

// A record with every field but some booleans set to a non-zero value that normalisation keeps
// as it is. Booleans alternate so a codec that swaps two of them shows it.
#pragma once

#include <type_traits>
#include <variant>

#include "config/config.h"
#include "config/config_fields.h"

namespace velmdoc::config::testing_support {

// Most fields get values that differ from their defaults and from neighbouring fields of the same
// type, so a round trip can be compared against this record. Some values still repeat, for example
// "en" for Locale and the translator source language, and "velm-swift" for both model fields.
// 1700000000123 is beyond the 32-bit range, so narrowing the privacy timestamp would change it.
inline Config SampleConfig() {
  Config c;
  c.MDFlavor = "markdown";
  c.ImageDirName = "img";
  c.Recursive = true;
  // This path contains a space, and ObsidianVaultPath below contains non-ASCII characters, so a
  // codec must carry both through unchanged for the record to compare equal.
  c.LastOutputDir = "/data/out dir";
  c.MaxWorkers = 3;
  c.PDFEngine = "builtin";
  c.PDFFallbackToBuiltin = true;
  c.OSSProvider = "s3";
  c.OSSEndpoint = "https://s3.example.test";
  c.OSSBucket = "bucket";
  c.OSSAccessKeyID = "AKID";
  c.OSSAccessKeySecret = "oss-secret-value";
  c.OSSRegion = "eu-1";
  c.OSSPathPrefix = "velmdoc/images/";
  c.UseImageHosting = false;
  c.APIBaseURL = "https://api.example.test";
  c.AccessToken = "access-token-value";
  c.RefreshToken = "refresh-token-value";
  c.TokenExpires = 1700000000;
  c.UserID = 42;
  c.IsAdmin = false;
  c.ConvertPanelLeftWidth = 300;
  c.ConvertPanelRightWidth = 400;
  c.CloseToTray = true;
  c.LaunchAtLogin = false;
  c.ContextMenuEnabled = true;
  c.Locale = "en";
  c.CLIEnabled = false;
  c.CLIPort = 7788;
  c.CLIToken = "cli-token-value";
  c.PrivacyPolicyAcceptedAt = 1700000000123;
  c.KestoAPIKey = "sk-kesto-value";
  c.KestoAPIURL = "https://kesto.example.test";
  c.ObsidianVaultPath = "/vault/研究";
  c.AgentCustom = true;
  c.AgentBaseURL = "https://agent.example.test";
  c.AgentAPIKey = "sk-agent-value";
  c.AgentModel = "claude-x";
  // A two-element list here and a one-element list for TranslationModels show whether a codec
  // keeps list lengths per field.
  c.AgentModels = {"claude-x", "claude-y"};
  c.AgentProtocol = "openai";
  c.AgentRuntime = "codex";
  c.TranslationCustom = true;
  c.TranslationBaseURL = "http://127.0.0.1:8000/v1";
  c.TranslationAPIKey = "sk-translation-value";
  c.TranslationModel = "gpt-x";
  c.TranslationModels = {"gpt-x"};
  c.VelmpilotModel = "velm-swift";
  c.OcrEnabled = false;
  c.PdfScanMode = "media_only";
  c.PdfImageHandling = "media";
  c.WordImageOcr = true;
  c.OfficeRepairEnabled = false;
  c.MinOutputChars = 120;
  c.PreflightHintOnAdd = true;
  c.PdfTranslatorSourceLang = "en";
  c.PdfTranslatorTargetLang = "ja";
  c.PdfTranslatorLayoutMode = "top_bottom";
  // The glossary contains an embedded newline, which must come back from the codec as the same
  // single string.
  c.PdfTranslatorGlossary = "a => b\nc => d";
  c.PdfTranslatorCompat = false;
  c.PdfTranslatorScanPolicy = "force";
  c.PdfTranslatorEngineKind = "PDFMathTranslate";
  c.PdfTranslatorModel = "velm-swift";
  c.PdfTranslatorOutputKind = "bilingual";
  c.PdfTranslatorTranslateTable = true;
  c.PdfTranslatorNoWatermark = false;
  c.PdfTranslatorOCRWorkaround = true;
  c.PdfTranslatorAutoGlossary = true;
  c.PdfTranslatorRequestConcurrency = 16;
  c.PdfTranslatorRequestTimeoutSec = 300;
  c.PdfTranslatorQPS = 50;
  c.PdfTranslatorCustomFont = "/fonts/a.ttf";
  c.PdfTranslatorTimeoutSec = 900;
  return c;
}

// A zero record with only `field` set, so a codec that mixes up two fields shows it.
inline Config OnlyField(const internal::Field& field) {
  // Starting from a default Config leaves every field other than the chosen one at its default.
  Config c;
  // std::visit calls the generic lambda with whichever member-pointer alternative `field.member`
  // holds. The `if constexpr` chain then picks a value by the member's type.
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(c.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // The value is derived from the key, so key "k" gives "k-value", and two string fields
          // with different keys never receive the same text.
          c.*member = std::string(field.toml_key) + "-value";
        } else if constexpr (std::is_same_v<T, bool>) {
          c.*member = true;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          c.*member = 7;
        } else {
          // Any member type not handled above must accept a braced list of two strings: the key
          // first, then "second".
          c.*member = {std::string(field.toml_key), "second"};
        }
      },
      field.member);
  return c;
}

}  // namespace velmdoc::config::testing_support

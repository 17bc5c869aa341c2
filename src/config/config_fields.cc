/*
 * Holds one ordered table that binds each Config member to its TOML file key, its JSON key and a
 * secret flag. Fields hands out the whole table and FindField looks up one entry by file key. The
 * JSON codec walks Fields, so JSON key order and decode order follow this table. The TOML writer
 * calls FindField for every key in its layout and dereferences the result unchecked, so every
 * layout key must have an entry here. Each entry's member is a variant over string, bool, int64
 * and string-list members, and the codecs pick the conversion with std::visit on that alternative.
 */
#include "config/config_fields.h"

#include <array>

namespace velmdoc::config::internal {
namespace {

using C = Config;

// Named so the fourth argument of an entry reads as a flag; entries that omit it keep Field's
// default of false.
constexpr bool kSecret = true;

// Class template argument deduction makes this std::array<Field, N> with N taken from the entry
// count, so adding a field means adding one line here. The variant alternative is chosen from the
// member pointer's type, so a Config member of any other type does not compile. Entry position
// fixes ToJSON key order and the order in which both decoders visit keys, which decides which of
// several bad keys is reported.
const std::array kFields = {
    Field{"md_flavor", "mdFlavor", &C::MDFlavor},
    Field{"image_dir_name", "imageDirName", &C::ImageDirName},
    Field{"recursive", "recursive", &C::Recursive},
    Field{"last_output_dir", "lastOutputDir", &C::LastOutputDir},
    Field{"max_workers", "maxWorkers", &C::MaxWorkers},
    Field{"pdf_engine", "pdfEngine", &C::PDFEngine},
    Field{"pdf_fallback_to_builtin", "pdfFallbackToBuiltin", &C::PDFFallbackToBuiltin},
    Field{"oss_provider", "ossProvider", &C::OSSProvider},
    Field{"oss_endpoint", "ossEndpoint", &C::OSSEndpoint},
    Field{"oss_bucket", "ossBucket", &C::OSSBucket},
    Field{"oss_access_key_id", "ossAccessKeyId", &C::OSSAccessKeyID},
    Field{"oss_access_key_secret", "ossAccessKeySecret", &C::OSSAccessKeySecret, kSecret},
    Field{"oss_region", "ossRegion", &C::OSSRegion},
    Field{"oss_path_prefix", "ossPathPrefix", &C::OSSPathPrefix},
    Field{"use_image_hosting", "useImageHosting", &C::UseImageHosting},
    Field{"api_base_url", "apiBaseURL", &C::APIBaseURL},
    Field{"access_token", "accessToken", &C::AccessToken, kSecret},
    Field{"refresh_token", "refreshToken", &C::RefreshToken, kSecret},
    Field{"token_expires", "tokenExpires", &C::TokenExpires},
    Field{"user_id", "userId", &C::UserID},
    Field{"is_admin", "isAdmin", &C::IsAdmin},
    Field{"convert_panel_left_width", "convertPanelLeftWidth", &C::ConvertPanelLeftWidth},
    Field{"convert_panel_right_width", "convertPanelRightWidth", &C::ConvertPanelRightWidth},
    Field{"close_to_tray", "closeToTray", &C::CloseToTray},
    Field{"launch_at_login", "launchAtLogin", &C::LaunchAtLogin},
    Field{"context_menu_enabled", "contextMenuEnabled", &C::ContextMenuEnabled},
    Field{"locale", "locale", &C::Locale},
    Field{"cli_enabled", "cliEnabled", &C::CLIEnabled},
    Field{"cli_port", "cliPort", &C::CLIPort},
    Field{"cli_token", "cliToken", &C::CLIToken, kSecret},
    Field{"privacy_policy_accepted_at", "privacyPolicyAcceptedAt", &C::PrivacyPolicyAcceptedAt},
    Field{"kesto_api_key", "kestoApiKey", &C::KestoAPIKey, kSecret},
    Field{"kesto_api_url", "kestoApiUrl", &C::KestoAPIURL},
    Field{"obsidian_vault_path", "obsidianVaultPath", &C::ObsidianVaultPath},
    Field{"agent_custom", "agentCustom", &C::AgentCustom},
    Field{"agent_base_url", "agentBaseUrl", &C::AgentBaseURL},
    Field{"agent_api_key", "agentApiKey", &C::AgentAPIKey, kSecret},
    Field{"agent_model", "agentModel", &C::AgentModel},
    Field{"agent_models", "agentModels", &C::AgentModels},
    Field{"agent_protocol", "agentProtocol", &C::AgentProtocol},
    Field{"agent_runtime", "agentRuntime", &C::AgentRuntime},
    Field{"translation_custom", "translationCustom", &C::TranslationCustom},
    Field{"translation_base_url", "translationBaseUrl", &C::TranslationBaseURL},
    Field{"translation_api_key", "translationApiKey", &C::TranslationAPIKey, kSecret},
    Field{"translation_model", "translationModel", &C::TranslationModel},
    Field{"translation_models", "translationModels", &C::TranslationModels},
    Field{"velmdoc_ai_model", "velmQuillAIModel", &C::VelmpilotModel},
    Field{"ocr_enabled", "ocrEnabled", &C::OcrEnabled},
    Field{"pdf_scan_mode", "pdfScanMode", &C::PdfScanMode},
    Field{"pdf_image_handling", "pdfImageHandling", &C::PdfImageHandling},
    Field{"word_image_ocr", "wordImageOcr", &C::WordImageOcr},
    Field{"office_repair_enabled", "officeRepairEnabled", &C::OfficeRepairEnabled},
    Field{"min_output_chars", "minOutputChars", &C::MinOutputChars},
    Field{"preflight_hint_on_add", "preflightHintOnAdd", &C::PreflightHintOnAdd},
    Field{"pdf_translator_source_lang", "pdfTranslatorSourceLang", &C::PdfTranslatorSourceLang},
    Field{"pdf_translator_target_lang", "pdfTranslatorTargetLang", &C::PdfTranslatorTargetLang},
    Field{"pdf_translator_layout_mode", "pdfTranslatorLayoutMode", &C::PdfTranslatorLayoutMode},
    Field{"pdf_translator_glossary", "pdfTranslatorGlossary", &C::PdfTranslatorGlossary},
    Field{"pdf_translator_compat", "pdfTranslatorCompat", &C::PdfTranslatorCompat},
    Field{"pdf_translator_scan_policy", "pdfTranslatorScanPolicy", &C::PdfTranslatorScanPolicy},
    Field{"pdf_translator_engine_kind", "pdfTranslatorEngineKind", &C::PdfTranslatorEngineKind},
    Field{"pdf_translator_model", "pdfTranslatorModel", &C::PdfTranslatorModel},
    Field{"pdf_translator_output_kind", "pdfTranslatorOutputKind", &C::PdfTranslatorOutputKind},
    Field{"pdf_translator_translate_table", "pdfTranslatorTranslateTable",
          &C::PdfTranslatorTranslateTable},
    Field{"pdf_translator_no_watermark", "pdfTranslatorNoWatermark", &C::PdfTranslatorNoWatermark},
    Field{"pdf_translator_ocr_workaround", "pdfTranslatorOCRWorkaround",
          &C::PdfTranslatorOCRWorkaround},
    Field{"pdf_translator_auto_glossary", "pdfTranslatorAutoGlossary",
          &C::PdfTranslatorAutoGlossary},
    Field{"pdf_translator_request_concurrency", "pdfTranslatorRequestConcurrency",
          &C::PdfTranslatorRequestConcurrency},
    Field{"pdf_translator_request_timeout_sec", "pdfTranslatorRequestTimeoutSec",
          &C::PdfTranslatorRequestTimeoutSec},
    Field{"pdf_translator_qps", "pdfTranslatorQPS", &C::PdfTranslatorQPS},
    Field{"pdf_translator_custom_font", "pdfTranslatorCustomFont", &C::PdfTranslatorCustomFont},
    Field{"pdf_translator_timeout_sec", "pdfTranslatorTimeoutSec", &C::PdfTranslatorTimeoutSec},
};

}  // namespace

// The span refers to the static array, so it stays valid for the whole program run.
std::span<const Field> Fields() { return kFields; }

// Matches file keys only, never JSON keys. The comparison is exact and case-sensitive, so "Locale"
// finds nothing.
const Field* FindField(std::string_view toml_key) {
  // Linear scan in table order; if two entries shared a file key, the first would win.
  for (const Field& f : kFields) {
    if (f.toml_key == toml_key) return &f;
  }
  // DecodeTOML never calls this; it asks the parsed table for each entry's key instead, so file
  // keys with no entry are skipped without a lookup.
  return nullptr;
}

}  // namespace velmdoc::config::internal

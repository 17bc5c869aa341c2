/*
 * Loads, normalises, saves and migrates the settings record kept as config.toml in the per-user
 * data folder. Load first runs the legacy migration, then decodes the file as TOML or else JSON
 * and turns protected secrets back into plain text. It then passes the record through
 * FinalizeLoad, which patches values that depend on the raw text before calling Normalize. Save
 * and migration both go through WriteConfigFile, which protects the secret fields and replaces the
 * file atomically. Protect and unprotect both take the secret fields from the shared field table,
 * so they visit the same members.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "config/config_fields.h"
#include "config/config_json.h"
#include "config/config_toml.h"
#include "config/model_endpoint.h"
#include "core/files.h"
#include "core/json_parse.h"
#include "core/strings.h"
#include "platform/secrets.h"

#ifndef VELMDOC_DEFAULT_GATEWAY_URL
#define VELMDOC_DEFAULT_GATEWAY_URL ""
#endif

namespace velmdoc::config {
namespace {

constexpr std::string_view kConfigFileName = "config.toml";
// Order matters: ".config" is tried before "config.json", and migration stops after the first one
// that converts.
constexpr std::string_view kLegacyFileNames[] = {".config", "config.json"};

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

template <typename Fn>
void ForEachSecret(Config& cfg, Fn&& fn) {
  for (const internal::Field& field : internal::Fields()) {
    if (!field.secret) continue;
    // Each secret field in the table must hold a std::string member pointer; any other alternative
    // makes std::get throw.
    fn(cfg.*std::get<std::string Config::*>(field.member));
  }
}

// Marked values are turned back into plain ones (an unreadable one becomes empty); plain values,
// as written by hand or by earlier versions, stay as they are.
Config UnprotectSecrets(Config cfg, const std::string& data_dir) {
  ForEachSecret(cfg, [&](std::string& value) {
    if (!platform::IsProtected(value)) return;
    auto plain = platform::UnprotectSecret(value, data_dir);
    // An unreadable protected value is cleared rather than failing the whole load.
    value = plain ? *std::move(plain) : std::string();
  });
  return cfg;
}

core::Result<Config> ProtectSecrets(Config cfg, const std::string& data_dir) {
  std::optional<core::Error> failure;
  ForEachSecret(cfg, [&](std::string& value) {
    // Empty values are stored as they are; after the first failure the remaining fields are
    // skipped and the whole record is dropped.
    if (value.empty() || failure) return;
    auto stored = platform::ProtectSecret(value, data_dir);
    if (!stored) {
      failure = stored.error();
      return;
    }
    value = *std::move(stored);
  });
  if (failure) return core::Fail(*failure);
  return cfg;
}

// The one way the file is written: private folder, secrets protected, atomic replacement.
core::Status WriteConfigFile(const std::string& data_dir, const Config& cfg) {
  TRY(core::MakeDirs(data_dir, 0700));
  // Secrets are protected before anything is written, so a protection failure leaves the existing
  // file untouched.
  Config stored = TRY(ProtectSecrets(cfg, data_dir));
  return core::WriteFileAtomic(core::JoinPath(data_dir, kConfigFileName), MarshalTOML(stored),
                               0600);
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

struct LegacyGateway {
  std::string GatewayAPIKey;
  std::string GatewayAPIURL;
};

core::Result<LegacyGateway> DecodeLegacyGateway(std::string_view raw) {
  auto json = core::ParseExternalJSON(raw);
  if (json.is_discarded()) return core::Fail(core::Error("config: json: invalid document"));
  LegacyGateway legacy;
  // A null document has no legacy keys; a key present with a non-text value fails the whole
  // decode.
  if (json.is_null()) return legacy;
  if (!json.is_object()) return core::Fail(core::Error("config: json: not an object"));
  auto text = [&](const char* key, std::string& out) -> core::Status {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return core::Ok();
    if (!it->is_string()) return core::Fail(core::Error("config: json: legacy key is not text"));
    out = it->get<std::string>();
    return core::Ok();
  };
  TRY(text("gatewayApiKey", legacy.GatewayAPIKey));
  TRY(text("gatewayApiUrl", legacy.GatewayAPIURL));
  return legacy;
}

}  // namespace

std::string DefaultGatewayBaseURL() { return VELMDOC_DEFAULT_GATEWAY_URL; }

std::string GatewayBaseURL(const Config& cfg) {
  // The emptiness test trims ASCII space, but the value returned is the untrimmed original.
  if (!core::TrimASCIISpace(cfg.KestoAPIURL).empty()) return cfg.KestoAPIURL;
  if (!core::TrimASCIISpace(cfg.APIBaseURL).empty()) return cfg.APIBaseURL;
  return DefaultGatewayBaseURL();
}

Config DefaultConfig() {
  Config c;
  c.MDFlavor = "gfm";
  c.ImageDirName = "images";
  c.Recursive = true;
  c.MaxWorkers = 1;
  c.PDFEngine = "poppler";
  c.PDFFallbackToBuiltin = true;
  c.APIBaseURL = DefaultGatewayBaseURL();
  c.CloseToTray = true;
  c.AgentRuntime = "builtin";
  c.AgentProtocol = std::string(kAgentProtocolAnthropic);
  c.OcrEnabled = true;
  c.PdfScanMode = "auto_ocr";
  c.PdfImageHandling = "ocr";
  c.WordImageOcr = true;
  c.MinOutputChars = 80;
  c.PreflightHintOnAdd = true;
  c.PdfTranslatorSourceLang = "auto";
  c.PdfTranslatorTargetLang = "zh-CN";
  c.PdfTranslatorLayoutMode = "side_by_side";
  c.PdfTranslatorScanPolicy = "fail";
  c.PdfTranslatorEngineKind = "PDFMathTranslate-Next";
  c.PdfTranslatorModel = "velm-bright";
  c.PdfTranslatorOutputKind = "both";
  c.PdfTranslatorNoWatermark = true;
  c.PdfTranslatorAutoGlossary = true;
  c.PdfTranslatorRequestConcurrency = 8;
  c.PdfTranslatorRequestTimeoutSec = 180;
  c.PdfTranslatorQPS = 20;
  c.PdfTranslatorTimeoutSec = 600;
  return c;
}

core::Result<std::string> AppDataDir() {
  std::string home = EnvOrEmpty("USERPROFILE");
  if (home.empty()) home = EnvOrEmpty("HOME");
  if (home.empty()) return core::Fail(core::kErrNotExist);
  return core::JoinPath(home, ".velmdoc");
}

core::Result<std::string> EnsureAppDataDir() {
  std::string dir = TRY(AppDataDir());
  TRY(core::MakeDirs(dir, 0700));
  struct stat st {};
  // lstat reports a link itself rather than its target, so a link in the folder's place fails the
  // directory test below.
  if (::lstat(dir.c_str(), &st) != 0)
    return core::Fail(core::Error::FromErrno("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode)) {
    return core::Fail(core::Error("config: data folder " + dir + " is not a folder"));
  }
  // chmod runs only when the permission bits differ from 0700, for example on a folder left at
  // 0755.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return core::Fail(core::Error::FromErrno("chmod", dir, errno));
  }
  return dir;
}

core::Result<std::string> ConfigPath() {
  std::string dir = TRY(AppDataDir());
  return core::JoinPath(dir, kConfigFileName);
}

core::Result<Config> Load() {
  // Migration errors are ignored so that a failed conversion never blocks loading.
  core::IgnoreError(MigrateLegacyConfig(), "an unmigrated profile still loads its defaults");
  std::string dir = TRY(AppDataDir());
  auto raw = core::ReadFile(core::JoinPath(dir, kConfigFileName));
  // A missing or unreadable file gives DefaultConfig(), which is not normalised.
  if (!raw) return DefaultConfig();
  // TOML first; a document that is not TOML, or whose values have the wrong types, is tried as
  // JSON (the old format). The file is left as it is until the next Save replaces it.
  auto decoded = DecodeTOML(*raw);
  if (!decoded) decoded = DecodeJSONText(*raw);
  if (!decoded) return DefaultConfig();
  // Secrets are made plain first, so a protected KestoAPIKey that cannot be read is already empty
  // when FinalizeLoad looks for a legacy gateway key.
  return FinalizeLoad(*raw, UnprotectSecrets(*std::move(decoded), dir));
}

core::Status Save(const Config& cfg) {
  std::string dir = TRY(AppDataDir());
  return WriteConfigFile(dir, cfg);
}

Config FinalizeLoad(std::string_view raw, Config cfg) {
  // A false default-true boolean that the text never mentions was missing, not chosen.
  struct DefaultTrue {
    bool Config::*member;
    std::string_view json_key;
    std::string_view toml_key;
  };
  static constexpr DefaultTrue kDefaultTrue[] = {
      {&Config::CloseToTray, "\"closeToTray\"", "close_to_tray"},
      {&Config::PreflightHintOnAdd, "\"preflightHintOnAdd\"", "preflight_hint_on_add"},
      {&Config::PdfTranslatorNoWatermark, "\"pdfTranslatorNoWatermark\"",
       "pdf_translator_no_watermark"},
      {&Config::PdfTranslatorAutoGlossary, "\"pdfTranslatorAutoGlossary\"",
       "pdf_translator_auto_glossary"},
  };
  for (const DefaultTrue& d : kDefaultTrue) {
    // A TOML file written without close_to_tray decodes CloseToTray as false, and neither key text
    // is found, so it becomes true. The test is a plain substring search, so the key text
    // anywhere, even inside another value, counts as mentioned.
    if (!(cfg.*d.member) && !Contains(raw, d.json_key) && !Contains(raw, d.toml_key)) {
      cfg.*d.member = true;
    }
  }

  // The legacy key is used only when no KestoAPIKey is set and the raw text names the legacy key;
  // a decode failure leaves the record unchanged.
  if (cfg.KestoAPIKey.empty() &&
      (Contains(raw, "\"gatewayApiKey\"") || Contains(raw, "gateway_api_key"))) {
    if (auto legacy = DecodeLegacyGateway(raw)) {
      if (!legacy->GatewayAPIKey.empty()) cfg.KestoAPIKey = legacy->GatewayAPIKey;
      if (!legacy->GatewayAPIURL.empty()) cfg.KestoAPIURL = legacy->GatewayAPIURL;
    }
  }
  return Normalize(std::move(cfg));
}

Config Normalize(Config c) {
  c = NormalizeModelSettings(std::move(c));
  if (c.MDFlavor.empty()) c.MDFlavor = "gfm";
  if (c.ImageDirName.empty()) c.ImageDirName = "images";
  if (c.MaxWorkers < 1) c.MaxWorkers = 1;
  if (c.PDFEngine.empty()) {
    c.PDFEngine = "poppler";
    c.PDFFallbackToBuiltin = true;
  } else if (c.PDFEngine != "poppler" && c.PDFEngine != "builtin") {
    c.PDFEngine = "poppler";
  }
  if (c.APIBaseURL.empty()) c.APIBaseURL = DefaultGatewayBaseURL();
  if (c.PdfScanMode != "text_only" && c.PdfScanMode != "auto_ocr" &&
      c.PdfScanMode != "media_only") {
    c.PdfScanMode = "auto_ocr";
  }
  if (c.PdfImageHandling != "ocr" && c.PdfImageHandling != "media") c.PdfImageHandling = "ocr";
  if (c.MinOutputChars < 1) c.MinOutputChars = 80;
  if (c.PdfTranslatorSourceLang.empty()) c.PdfTranslatorSourceLang = "auto";
  if (c.PdfTranslatorTargetLang.empty()) c.PdfTranslatorTargetLang = "zh-CN";
  const std::string& layout = c.PdfTranslatorLayoutMode;
  if (layout != "overlay" && layout != "side_by_side" && layout != "crop_concat" &&
      layout != "top_bottom") {
    c.PdfTranslatorLayoutMode = "side_by_side";
  }
  if (c.PdfTranslatorScanPolicy.empty()) c.PdfTranslatorScanPolicy = "fail";
  if (c.PdfTranslatorEngineKind != "PDFMathTranslate" &&
      c.PdfTranslatorEngineKind != "PDFMathTranslate-Next" &&
      c.PdfTranslatorEngineKind != "velmdoc-engine") {
    c.PdfTranslatorEngineKind = "PDFMathTranslate-Next";
  }
  // Two retired model names are mapped onto velm-bright and velm-swift; any other non-empty name
  // is kept.
  if (c.PdfTranslatorModel.empty() || c.PdfTranslatorModel == "deepseek-v4-pro") {
    c.PdfTranslatorModel = "velm-bright";
  } else if (c.PdfTranslatorModel == "deepseek-v4-flash") {
    c.PdfTranslatorModel = "velm-swift";
  }
  if (c.PdfTranslatorOutputKind.empty()) c.PdfTranslatorOutputKind = "both";
  // Concurrency 0 becomes 8 and 100 becomes 64; the request timeout is bounded the same way, to
  // 1..1800 with 180 as the default.
  if (c.PdfTranslatorRequestConcurrency < 1) c.PdfTranslatorRequestConcurrency = 8;
  if (c.PdfTranslatorRequestConcurrency > 64) c.PdfTranslatorRequestConcurrency = 64;
  if (c.PdfTranslatorRequestTimeoutSec < 1) c.PdfTranslatorRequestTimeoutSec = 180;
  if (c.PdfTranslatorRequestTimeoutSec > 1800) c.PdfTranslatorRequestTimeoutSec = 1800;
  if (c.PdfTranslatorQPS < 1) c.PdfTranslatorQPS = 20;
  if (c.PdfTranslatorTimeoutSec < 1) c.PdfTranslatorTimeoutSec = 600;
  if (c.AgentRuntime.empty()) c.AgentRuntime = "builtin";
  // A width of 0 or less takes the default and a set one is clamped: a left width of 100 becomes
  // 160, and 900 becomes 520.
  if (c.ConvertPanelLeftWidth <= 0) {
    c.ConvertPanelLeftWidth = 240;
  } else {
    c.ConvertPanelLeftWidth = std::clamp<std::int64_t>(c.ConvertPanelLeftWidth, 160, 520);
  }
  if (c.ConvertPanelRightWidth <= 0) {
    c.ConvertPanelRightWidth = 260;
  } else {
    c.ConvertPanelRightWidth = std::clamp<std::int64_t>(c.ConvertPanelRightWidth, 180, 560);
  }
  return c;
}

core::Status MigrateLegacyConfig() {
  std::string dir = TRY(AppDataDir());
  // Migration runs only while config.toml is missing, so it does nothing once a conversion has
  // written one.
  if (core::Exists(core::JoinPath(dir, kConfigFileName))) return core::Ok();
  for (std::string_view name : kLegacyFileNames) {
    const std::string legacy = core::JoinPath(dir, name);
    auto data = core::ReadFile(legacy);
    if (!data) continue;
    // A legacy file that cannot be converted stays for the next attempt.
    if (!MigrateJSONToTOML(*data, dir)) continue;
    // If the removal fails, config.toml already exists, so later loads skip migration and the
    // legacy file stays.
    if (std::remove(legacy.c_str()) != 0) {
      return core::Fail(core::Error::FromErrno("remove", legacy, errno));
    }
    return core::Ok();
  }
  return core::Ok();
}

core::Status MigrateJSONToTOML(std::string_view data, const std::string& data_dir) {
  Config decoded = TRY(DecodeJSONText(data));
  // The same fix-ups as Load are applied, so default-true settings that the legacy file never
  // mentioned are written as true.
  Config cfg = FinalizeLoad(data, UnprotectSecrets(std::move(decoded), data_dir));
  return WriteConfigFile(data_dir, cfg);
}

}  // namespace velmdoc::config

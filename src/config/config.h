// The settings record and its file "config.toml" in the per-user data directory.
//
// There is no in-memory master copy: callers Load() when they need settings and Save() a whole
// record when they change them. Load() never fails for lack of a usable file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velmdoc::config {

struct Config {
  std::string MDFlavor;
  std::string ImageDirName;
  bool Recursive = false;
  std::string LastOutputDir;
  std::int64_t MaxWorkers = 0;
  std::string PDFEngine;
  bool PDFFallbackToBuiltin = false;
  std::string OSSProvider;
  std::string OSSEndpoint;
  std::string OSSBucket;
  std::string OSSAccessKeyID;
  std::string OSSAccessKeySecret;
  std::string OSSRegion;
  std::string OSSPathPrefix;
  bool UseImageHosting = false;
  std::string APIBaseURL;
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t TokenExpires = 0;
  std::int64_t UserID = 0;
  bool IsAdmin = false;
  std::int64_t ConvertPanelLeftWidth = 0;
  std::int64_t ConvertPanelRightWidth = 0;
  bool CloseToTray = false;
  bool LaunchAtLogin = false;
  bool ContextMenuEnabled = false;
  std::string Locale;
  bool CLIEnabled = false;
  std::int64_t CLIPort = 0;
  std::string CLIToken;
  std::int64_t PrivacyPolicyAcceptedAt = 0;  // Unix milliseconds; 0 = not yet
  std::string KestoAPIKey;
  std::string KestoAPIURL;
  std::string ObsidianVaultPath;
  bool AgentCustom = false;
  std::string AgentBaseURL;
  std::string AgentAPIKey;
  std::string AgentModel;
  std::vector<std::string> AgentModels;
  std::string AgentProtocol;  // the custom service's wire protocol: "anthropic" or "openai"
  std::string AgentRuntime;
  bool TranslationCustom = false;
  std::string TranslationBaseURL;
  std::string TranslationAPIKey;
  std::string TranslationModel;
  std::vector<std::string> TranslationModels;
  std::string VelmpilotModel;
  bool OcrEnabled = false;
  std::string PdfScanMode;
  std::string PdfImageHandling;
  bool WordImageOcr = false;
  bool OfficeRepairEnabled = false;
  std::int64_t MinOutputChars = 0;
  bool PreflightHintOnAdd = false;
  std::string PdfTranslatorSourceLang;
  std::string PdfTranslatorTargetLang;
  std::string PdfTranslatorLayoutMode;
  std::string PdfTranslatorGlossary;
  bool PdfTranslatorCompat = false;
  std::string PdfTranslatorScanPolicy;
  std::string PdfTranslatorEngineKind;
  std::string PdfTranslatorModel;
  std::string PdfTranslatorOutputKind;
  bool PdfTranslatorTranslateTable = false;
  bool PdfTranslatorNoWatermark = false;
  bool PdfTranslatorOCRWorkaround = false;
  bool PdfTranslatorAutoGlossary = false;
  std::int64_t PdfTranslatorRequestConcurrency = 0;
  std::int64_t PdfTranslatorRequestTimeoutSec = 0;
  std::int64_t PdfTranslatorQPS = 0;
  std::string PdfTranslatorCustomFont;
  std::int64_t PdfTranslatorTimeoutSec = 0;

  friend bool operator==(const Config&, const Config&) = default;
};

// The gateway base URL built into this executable.
std::string DefaultGatewayBaseURL();
// The gateway address `cfg` points at: kesto_api_url, else api_base_url, else the built-in one.
std::string GatewayBaseURL(const Config& cfg);

// The record used when no file can be read (not normalised: panel widths stay 0).
Config DefaultConfig();

// $USERPROFILE, else $HOME, joined with ".velmdoc"; kErrNotExist when both are empty.
// The data folder, created 0700, or tightened to 0700 when it exists; a link or a file in its
// place is an error.
core::Result<std::string> EnsureAppDataDir();
core::Result<std::string> AppDataDir();
// AppDataDir()/config.toml.
core::Result<std::string> ConfigPath();

// Reads the configuration. Fails only when AppDataDir() fails; the record to use then is
// DefaultConfig(). A missing or undecodable file gives DefaultConfig() and no error.
core::Result<Config> Load();

// Writes the record as it is (callers normalise first when they need to). Secret-bearing
// settings are stored protected; the file is replaced atomically with mode 0600.
core::Status Save(const Config& cfg);

// Restores defaults and clamps values; no side effects.
Config Normalize(Config cfg);

// Post-decoding fix-ups that need the raw file text: default-true booleans the file never
// mentions, the legacy gateway key, then Normalize().
Config FinalizeLoad(std::string_view raw, Config decoded);

// While config.toml is missing, converts ".config" or else "config.json" in the data
// directory and deletes the legacy file that was converted.
core::Status MigrateLegacyConfig();
// Decodes a legacy JSON file, finalises it and writes it as config.toml into `data_dir`.
core::Status MigrateJSONToTOML(std::string_view data, const std::string& data_dir);

}  // namespace velmdoc::config

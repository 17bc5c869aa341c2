// The engine's model and font assets in its cache directory: status and installation.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "pdftranslator/engine_config.h"

namespace velmdoc::pdftranslator {

inline constexpr char kAssetsArchiveName[] = "babeldoc-assets.zip";
inline constexpr char kAssetsReadyMarker[] = ".assets-ready";
inline constexpr char kDocLayoutModel[] = "doclayout_yolo_docstructbench_imgsz1024.onnx";
inline constexpr char kTableDetModel[] = "ch_PP-OCRv4_det_infer.onnx";

struct AssetsStatus {
  bool Ready = false;
  std::string CacheDir;
  std::string AssetsURL;
  std::string Detail;  // "ready" or what is missing
  bool HasDocLayout = false;
  bool HasFonts = false;
  bool HasTableDet = false;
};

// {"ready", "cacheDir", "assetsURL", "detail" (omitted when empty), "hasDocLayout",
// "hasFonts", "hasTableDet"}.
std::string EncodeAssetsStatus(const AssetsStatus& status);

// Receives a percent and a text while assets are installed.
using AssetsProgress = std::function<void(int percent, const std::string& text)>;

AssetsStatus CheckAssets(const EngineSearchPaths& paths, std::string_view kind,
                         std::string_view assets_url);

// Installs the assets from a local archive, or downloads one from `assets_url`.
core::Status EnsureAssets(const core::Context& ctx, const EngineSearchPaths& paths,
                          std::string_view kind, std::string_view assets_url,
                          const AssetsProgress& progress);

}  // namespace velmdoc::pdftranslator

/*
 * Makes sure an engine kind's cache directory holds the fonts and the document-layout model it
 * needs, judging readiness only by those files via CheckAssets. EnsureAssets returns at once when
 * they are present. Otherwise, for the classic kind, it first tries linking to a ready cache of
 * the next kind. Failing that, it unpacks an assets archive found beside an engine script or in
 * the build checkout, or else one downloaded to a temporary file and checked by SHA-256 against a
 * build-pinned value or the server's sidecar file. After unpacking it checks again, writes a ready
 * marker and removes a downloaded archive. Along the way, an OCR detection model under the user's
 * home is linked or copied into the cache, with failures ignored.
 */
#include "pdftranslator/assets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/crypto.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "core/time.h"
#include "net/http.h"
#include "pdftranslator/assets_unzip.h"
#include "pdftranslator/engine_internal.h"
#include "pdftranslator/types.h"

// The engine-assets archive's SHA-256 (hex), pinned by the build; empty: the server's sidecar.
#ifndef VELMDOC_ENGINE_ASSETS_SHA256
#define VELMDOC_ENGINE_ASSETS_SHA256 ""
#endif

namespace velmdoc::pdftranslator {

namespace {

constexpr char kOCRDetSource[] = "ch_PP-OCRv4_det_mobile.onnx";
constexpr std::chrono::minutes kDownloadLimit{30};
// Bounds a download the same way as its unpacking.
constexpr std::uint64_t kMaxDownloadBytes = kMaxUnpackedBytes;

// A regular file (links followed) with content.
bool NonEmptyFile(const std::string& path) {
  // stat follows links, so a link to a non-empty regular file counts, while a dangling link does
  // not.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool NonEmptyDir(const std::string& path) {
  // Any entry other than . and .. counts, including a subdirectory or a broken link; a folder that
  // cannot be opened counts as empty.
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool EndsWithZip(std::string_view url) {
  // The comparison ignores case, so a URL ending in .ZIP is also used as given.
  if (url.size() < 4) return false;
  std::string tail(url.substr(url.size() - 4));
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".zip";
}

std::string SystemTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

struct AssetsZip {
  std::string path;
  bool downloaded = false;
};

std::optional<std::string> LocalAssetsZip(const EngineSearchPaths& paths) {
  std::vector<std::string> candidates;
  // Candidates are tried in order: beside the next kind's script, beside the classic kind's
  // script, then the working directory's engine dist folders; the first non-empty regular file
  // wins.
  for (std::string_view kind : {kEngineKindNext, kEngineKindClassic}) {
    if (auto script = ResolveEngineScript(paths, kind)) {
      candidates.push_back(core::JoinPath(core::DirName(script->ScriptPath),
                                          std::string("dist/") + kAssetsArchiveName));
    }
  }
  for (std::string_view kind : {kEngineKindNext, kEngineKindClassic}) {
    // An empty working_dir adds no checkout candidates for either kind.
    if (paths.working_dir.empty()) break;  // not the checkout that built us
    candidates.push_back(core::JoinPath(
        paths.working_dir,
        "engines/" + std::string(kind) + "/dist/" + std::string(kAssetsArchiveName)));
  }
  for (const auto& candidate : candidates) {
    if (NonEmptyFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The archive's expected SHA-256: pinned by the build, else the first word of the sidecar
// "<archive URL>.sha256" (which only guards against a broken or truncated download).
core::Result<std::string> ExpectedAssetsHash(const core::Context& ctx, const std::string& url) {
  // A build-pinned hash takes precedence; the sidecar is fetched only when the macro is defined as
  // an empty string.
  std::string pinned = VELMDOC_ENGINE_ASSETS_SHA256;
  if (!pinned.empty()) return Lower(pinned);
  net::Request req;
  req.url = url + ".sha256";
  req.timeout = std::chrono::minutes(1);
  std::string body;
  req.on_body = [&](std::string_view chunk) -> core::Status {
    // The sidecar body is capped at 4096 bytes; a larger answer fails the fetch.
    if (body.size() + chunk.size() > 4096) {
      return core::Fail(core::Error("pdftranslator: assets checksum file too large"));
    }
    body.append(chunk);
    return core::Ok();
  };
  net::Client client;
  auto resp = client.Do(ctx, std::move(req));
  if (!resp)
    return core::Fail(core::Errorf("pdftranslator: download assets checksum: %w", resp.error()));
  if (resp->status != 200) {
    return core::Fail(
        core::Errorf("pdftranslator: download assets checksum status %d", resp->status));
  }
  // Only the first word counts, so both a bare digest and a digest followed by a file name are
  // accepted; with no whitespace the whole body is the word, and it must be exactly 64 hex digits.
  std::string word = body.substr(0, body.find_first_of(" \t\r\n"));
  bool hex =
      word.size() == 64 && word.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (!hex) return core::Fail(core::Error("pdftranslator: assets checksum unreadable"));
  return Lower(word);
}

core::Result<std::string> DownloadAssetsZip(const core::Context& ctx, std::string_view assets_url) {
  std::string url = engine_internal::TrimURL(assets_url);
  if (url.empty()) return core::Fail(core::Error("pdftranslator: assets URL empty"));
  // A base URL gets "/" and kAssetsArchiveName appended; a URL already ending in .zip is used as
  // it is.
  if (!EndsWithZip(url)) url += std::string("/") + kAssetsArchiveName;

  std::string tmpl = core::JoinPath(SystemTempDir(), "pdfmathtranslate-assets-XXXXXX.zip");
  // The suffix length 4 keeps ".zip" after the random characters, and O_CLOEXEC keeps the
  // descriptor out of child processes.
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) return core::Fail(core::Error::FromErrno("create", tmpl, errno));
  const std::string path = tmpl;
  // Every failure after creation closes the descriptor if it is still open and deletes the partial
  // file, so no temporary archive is left behind.
  auto fail = [&](core::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return core::Fail(std::move(err));
  };

  net::Request req;
  req.url = url;
  req.timeout = kDownloadLimit;
  core::Sha256Stream hash;
  std::uint64_t written = 0;
  std::optional<core::Error> write_error;
  req.on_body = [&](std::string_view chunk) -> core::Status {
    written += chunk.size();
    // The running total is checked before writing, so no more than kMaxDownloadBytes reach the
    // disk.
    if (written > kMaxDownloadBytes) {
      return core::Fail(core::KindErrorf(kErrArchiveTooLarge,
                                         "pdftranslator: assets archive larger than %d bytes",
                                         static_cast<unsigned long long>(kMaxDownloadBytes)));
    }
    if (auto wrote = core::WriteAll(fd, chunk, path); !wrote) {
      // The write error is kept and checked first below, so a disk failure is reported as itself
      // and not only through the failed request.
      write_error = wrote.error();
      return wrote;
    }
    hash.Update(chunk);
    return core::Ok();
  };
  net::Client client;
  auto resp = client.Do(ctx, std::move(req));
  if (write_error) return fail(*write_error);
  if (!resp) return fail(core::Errorf("pdftranslator: download assets: %w", resp.error()));
  if (resp->status != 200) {
    return fail(core::Errorf("pdftranslator: download assets status %d", resp->status));
  }
  // fd is set to -1 so that fail does not close it a second time; a failed close still discards
  // the file.
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(core::Error::FromErrno("close", path, errno));
  // The checksum is fetched only after the archive has arrived, from the final URL including any
  // appended archive name.
  auto expected = ExpectedAssetsHash(ctx, url);
  if (!expected) return fail(expected.error());
  if (hash.HexDigest() != *expected) {
    return fail(
        core::KindErrorf(kErrArchiveCorrupt, "pdftranslator: assets archive checksum mismatch"));
  }
  return path;
}

core::Result<AssetsZip> ResolveAssetsZip(const core::Context& ctx, const EngineSearchPaths& paths,
                                         std::string_view assets_url) {
  // A local archive is marked as not downloaded, so it is never deleted afterwards.
  if (auto local = LocalAssetsZip(paths)) return AssetsZip{*local, false};
  std::string path = TRY(DownloadAssetsZip(ctx, assets_url));
  return AssetsZip{path, true};
}

// Reuses an OCR text-detection model the user already has, by link or by copy.
core::Status ReuseOCRDet(const std::string& cache_dir) {
  const std::string models = core::JoinPath(cache_dir, "models");
  const std::string target = core::JoinPath(models, kTableDetModel);
  // An existing non-empty model, or a link to one, is kept; without HOME nothing is reused.
  if (NonEmptyFile(target)) return core::Ok();
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return core::Ok();
  // The two folders are tried in the order listed, and the first one holding the model is used.
  for (const char* sub : {".velmdoc-dev/models/ocr", ".velmdoc/models/ocr"}) {
    std::string source = core::JoinPath(core::JoinPath(home, sub), kOCRDetSource);
    if (!NonEmptyFile(source)) continue;
    TRY(core::MakeDirs(models, 0755));
    // A link is tried first; if it fails, for example because an empty file already sits at the
    // target, the model is copied and written atomically over it.
    if (::symlink(source.c_str(), target.c_str()) == 0) return core::Ok();
    std::string data = TRY(core::ReadFile(source));
    return core::WriteFileAtomic(target, data, 0644);
  }
  return core::Ok();
}

// Lets one kind use another kind's cache: the whole folder, else its asset folders.
core::Status ShareCacheDir(const std::string& from, const std::string& to) {
  // Empty or equal paths are refused, since a folder linked to itself would form a loop.
  if (from.empty() || to.empty() || from == to) {
    return core::Fail(core::Error("invalid cache paths"));
  }
  TRY(core::MakeDirs(core::DirName(to), 0755));
  // When the target does not exist yet, it becomes one link to the whole source cache; otherwise
  // each asset folder inside it is replaced by a link.
  if (!core::Exists(to) && ::symlink(from.c_str(), to.c_str()) == 0) return core::Ok();
  TRY(core::MakeDirs(to, 0755));
  for (const char* name : {"fonts", "models", "cmap", "tiktoken"}) {
    std::string source = core::JoinPath(from, name);
    if (!core::Exists(source)) continue;
    std::string link = core::JoinPath(to, name);
    std::error_code ec;
    // An existing folder or link of that name is removed so the link can be created; a missing
    // source folder is skipped and the target's own folder is kept.
    std::filesystem::remove_all(link, ec);  // does not follow links
    if (::symlink(source.c_str(), link.c_str()) != 0) {
      return core::Fail(core::Error::FromErrno("symlink", link, errno));
    }
  }
  return core::Ok();
}

// The engine fetches the OCR model itself when no copy is reused.
constexpr std::string_view kReuseIsOptional = "the engine fetches its own OCR model otherwise";

void WriteReadyMarker(const std::string& cache_dir) {
  core::Time now = core::Time::Now();
  // The sub-second part is dropped, so the marker records whole seconds.
  now.nanos = 0;
  core::IgnoreError(core::WriteFileAtomic(core::JoinPath(cache_dir, kAssetsReadyMarker),
                                          core::FormatRFC3339Nano(now), 0600),
                    "without the marker the next check looks at the files themselves");
}

}  // namespace

// detail is left out when empty; ordered_json keeps the keys in the order they are set here.
std::string EncodeAssetsStatus(const AssetsStatus& s) {
  nlohmann::ordered_json j;
  j["ready"] = s.Ready;
  j["cacheDir"] = s.CacheDir;
  j["assetsURL"] = s.AssetsURL;
  if (!s.Detail.empty()) j["detail"] = s.Detail;
  j["hasDocLayout"] = s.HasDocLayout;
  j["hasFonts"] = s.HasFonts;
  j["hasTableDet"] = s.HasTableDet;
  return j.dump();
}

AssetsStatus CheckAssets(const EngineSearchPaths& paths, std::string_view kind,
                         std::string_view assets_url) {
  AssetsStatus s;
  s.CacheDir = EngineCacheDir(paths, kind);
  s.AssetsURL = engine_internal::TrimURL(assets_url);
  const std::string models = core::JoinPath(s.CacheDir, "models");
  s.HasDocLayout = NonEmptyFile(core::JoinPath(models, kDocLayoutModel));
  s.HasTableDet = NonEmptyFile(core::JoinPath(models, kTableDetModel));
  s.HasFonts = NonEmptyDir(core::JoinPath(s.CacheDir, "fonts"));
  // The table-detection model is reported but is not needed for Ready.
  s.Ready = s.HasFonts && s.HasDocLayout;
  s.Detail = s.Ready ? "ready" : "missing fonts and/or doclayout model";
  return s;
}

core::Status EnsureAssets(const core::Context& ctx, const EngineSearchPaths& paths,
                          std::string_view kind, std::string_view assets_url,
                          const AssetsProgress& progress) {
  // progress may be empty, in which case reports are dropped.
  auto report = [&](int percent, const std::string& text) {
    if (progress) progress(percent, text);
  };
  AssetsStatus status = CheckAssets(paths, kind, assets_url);
  // When the cache is already ready, only the optional OCR reuse runs and no progress is reported.
  if (status.Ready) {
    core::IgnoreError(ReuseOCRDet(status.CacheDir), kReuseIsOptional);
    return core::Ok();
  }
  report(5, "preparing engine assets");

  if (kind == kEngineKindClassic) {
    AssetsStatus next = CheckAssets(paths, kEngineKindNext, assets_url);
    // Sharing is attempted only when the next kind's cache is ready and in a different folder; if
    // it does not make this kind ready, the archive path below runs.
    if (next.Ready && next.CacheDir != status.CacheDir) {
      core::IgnoreError(ShareCacheDir(next.CacheDir, status.CacheDir),
                        "the check below decides whether sharing was enough");
      core::IgnoreError(ReuseOCRDet(status.CacheDir), kReuseIsOptional);
      if (CheckAssets(paths, kind, assets_url).Ready) {
        report(100, "engine assets ready");
        return core::Ok();
      }
    }
  }

  // A failure to find or download the archive ends here without touching the cache.
  AssetsZip zip = TRY(ResolveAssetsZip(ctx, paths, assets_url));
  // The destructor removes a downloaded archive on every return below, whether success or failure;
  // a local archive is left in place.
  struct Remover {
    const AssetsZip& zip;
    ~Remover() {
      if (zip.downloaded) ::unlink(zip.path.c_str());
    }
  } remover{zip};

  report(60, "unpacking engine assets");
  TRY(UnzipTo(zip.path, status.CacheDir));
  core::IgnoreError(ReuseOCRDet(status.CacheDir), kReuseIsOptional);
  AssetsStatus after = CheckAssets(paths, kind, assets_url);
  // Unpacking can succeed and still leave fonts or the layout model missing; that case is an error
  // carrying the status detail.
  if (!after.Ready) {
    return core::Fail(
        core::Errorf("pdftranslator: assets still incomplete after download (%s)", after.Detail));
  }
  // The marker is written only on this path and only after the check passes; a cache found ready
  // earlier gets no new marker.
  WriteReadyMarker(status.CacheDir);
  report(100, "engine assets ready");
  return core::Ok();
}

}  // namespace velmdoc::pdftranslator

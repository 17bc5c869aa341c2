#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/crypto.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "core/strings.h"
#include "core/zip.h"
#include "net/download.h"
#include "updater/updater.h"

namespace velmdoc::updater {
namespace {

namespace fs = std::filesystem;

// Removes a folder on every way out unless released.
class ScopedRemoval {
 public:
  explicit ScopedRemoval(std::string path) : path_(std::move(path)) {}
  ~ScopedRemoval() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

core::Result<std::string> MakeTempDir(const std::string& pattern) {
  std::string path = pattern;
  if (::mkdtemp(path.data()) == nullptr) {
    return core::Fail(core::Error::FromErrno("mkdtemp", pattern, errno));
  }
  return path;
}

// Streams the artifact into `dest`, at most its declared size (or `max`); the SHA-256 digest.
core::Result<std::string> Download(const core::Context& ctx, const net::Client& client,
                                   const desktop::updater::Artifact& artifact,
                                   const std::string& dest, const InstallOptions& options) {
  const std::int64_t cap = artifact.size > 0 ? artifact.size : options.max_bytes;
  if (cap > options.max_bytes) return core::Fail(core::Error("updater: artifact is too large"));
  auto progress = [&](std::int64_t got) {
    if (options.progress) options.progress({"downloading", got, artifact.size});
  };
  // The client carries the stall guard the updater was set up with.
  auto got = net::DownloadToFile(
      ctx, client, {.url = artifact.url, .dest = dest, .limit = cap, .progress = progress});
  if (!got) return core::Fail(core::Errorf("updater: download: %w", got.error()));
  if (got->written > cap)
    return core::Fail(core::Error("updater: artifact is longer than announced"));
  if (artifact.size > 0 && got->written != artifact.size) {
    return core::Fail(core::Errorf("updater: artifact size mismatch: got %d want %d",
                                   static_cast<long long>(got->written),
                                   static_cast<long long>(artifact.size)));
  }
  return got->sha256;
}

core::Status Verify(const desktop::updater::Artifact& artifact, const std::string& digest_hex,
                    const InstallOptions& options) {
  if (artifact.signature.empty()) return core::Fail(kErrUnsigned);
  if (core::AsciiLower(artifact.signature_algo) != "ed25519") {
    return core::Fail(
        core::Errorf("updater: unsupported signature algorithm %q", artifact.signature_algo));
  }
  if (options.public_key.empty()) {
    return core::Fail(core::Error("updater: no signing public key is configured"));
  }
  const std::string digest = TRY(core::HexDecode(digest_hex));
  if (!artifact.digest.empty()) {
    if (core::AsciiLower(artifact.digest_algo) != "sha256" || artifact.digest != digest) {
      return core::Fail(kErrDigestMismatch);
    }
  }
  return VerifyEd25519(options.public_key, digest, artifact.signature);
}

// Points <root>/current at versions/<version> with one rename.
core::Status SwitchCurrent(const std::string& root, const std::string& version) {
  const std::string link =
      core::JoinPath(root, ".current-" + core::HexEncode(TRY(core::RandomBytes(6))));
  if (::symlink(("versions/" + version).c_str(), link.c_str()) != 0) {
    return core::Fail(core::Error::FromErrno("symlink", link, errno));
  }
  const std::string current = core::JoinPath(root, "current");
  if (::rename(link.c_str(), current.c_str()) != 0) {
    int err = errno;
    ::unlink(link.c_str());
    return core::Fail(core::Error::FromErrno("rename", current, err));
  }
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return core::Ok();
}

// Fails once `ctx` has ended, so that a cancelled install takes no further step.
core::Status StillWanted(const core::Context& ctx) {
  if (!ctx.IsDone()) return core::Ok();
  return core::Fail(core::Errorf("updater: install stopped: %w",
                                 ctx.Cause().value_or(core::Error(core::kErrCanceled))));
}

// A version folder that `current` does not name was left by an install stopped between its
// rename and the switch. It is moved aside (and removed with other leftovers) rather than
// trusted or left to block every later try; the version `current` names is never touched.
core::Status SetAsideUnswitched(const std::string& root, const std::string& version) {
  std::error_code ec;
  const fs::path current = fs::read_symlink(core::JoinPath(root, "current"), ec);
  if (!ec && current == fs::path("versions") / version) {
    return core::Fail(core::Errorf("updater: version %s is already installed", version));
  }
  const std::string versions = core::JoinPath(root, "versions");
  const std::string aside = core::JoinPath(
      versions, ".staging-" + core::HexEncode(TRY(core::RandomBytes(6))) + "-" + version);
  if (::rename(core::JoinPath(versions, version).c_str(), aside.c_str()) != 0) {
    return core::Fail(core::Error::FromErrno("rename", aside, errno));
  }
  fs::remove_all(aside, ec);
  return core::Ok();
}

// Unpacks into a staging folder beside the versions and renames it into place.
core::Status Unpack(const core::Context& ctx, const std::string& archive, const std::string& root,
                    const std::string& version) {
  const std::string versions = core::JoinPath(root, "versions");
  const std::string target = core::JoinPath(versions, version);
  if (core::Exists(target)) TRY(SetAsideUnswitched(root, version));
  const std::string staging = TRY(MakeTempDir(core::JoinPath(versions, ".staging-XXXXXX")));
  ScopedRemoval remove_staging(staging);
  core::UnzipOptions unzip;
  unzip.max_entries = 100000;
  unzip.max_total_bytes = std::uint64_t{4} << 30;
  unzip.text_prefix = "updater: ";
  unzip.stop = &ctx;
  TRY(core::UnpackZip(archive, staging, unzip));
  const std::string exe = core::JoinPath(staging, kExecutableName);
  if (!core::IsRegularFile(exe) || ::access(exe.c_str(), X_OK) != 0) {
    return core::Fail(core::Errorf("updater: the artifact has no executable %q", kExecutableName));
  }
  // The last point where a cancel still leaves nothing behind: the switch follows at once.
  TRY(StillWanted(ctx));
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    return core::Fail(core::Error::FromErrno("rename", target, errno));
  }
  remove_staging.Release();
  return core::Ok();
}

// Staging folders and downloads of installs that did not finish (a crash, a kill).
void RemoveAbandoned(const std::string& root) {
  std::error_code ec;
  for (const std::string& dir : {root, core::JoinPath(root, "versions")}) {
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(".staging-") || name.starts_with(".download-") ||
          name.starts_with(".current-")) {
        fs::remove_all(e.path(), ec);
      }
    }
  }
}

}  // namespace

std::optional<std::string> InstallRoot(const std::string& exe) {
  std::string version_dir = core::DirName(core::CleanPath(exe));
  std::string versions = core::DirName(version_dir);
  if (core::BaseName(versions) != "versions") return std::nullopt;
  return core::DirName(versions);
}

std::string CurrentExecutable(const std::string& root) {
  return core::JoinPath(core::JoinPath(root, "current"), kExecutableName);
}

core::Result<std::string> InstallRelease(const core::Context& ctx, const net::Client& client,
                                         const desktop::updater::Release& release,
                                         const InstallOptions& options) {
  const std::string version = release.version;
  if (version.empty() || version.find_first_of("/\\:") != std::string::npos || version == "." ||
      version == "..") {
    return core::Fail(core::Errorf("updater: unusable version %q", version));
  }
  // Refused before a byte is fetched: an unsigned artifact is never installed.
  if (release.artifact.signature.empty()) return core::Fail(kErrUnsigned);
  TRY(core::MakeDirs(core::JoinPath(options.root, "versions"), 0755));
  RemoveAbandoned(options.root);
  const std::string scratch = TRY(MakeTempDir(core::JoinPath(options.root, ".download-XXXXXX")));
  ScopedRemoval remove_scratch(scratch);
  const std::string archive = core::JoinPath(scratch, "artifact.zip");
  const std::string digest = TRY(Download(ctx, client, release.artifact, archive, options));
  if (options.progress) options.progress({"verifying", 0, 0});
  TRY(Verify(release.artifact, digest, options));
  if (options.progress) options.progress({"installing", 0, 0});
  TRY(StillWanted(ctx));
  TRY(Unpack(ctx, archive, options.root, version));
  TRY(SwitchCurrent(options.root, version));
  if (options.progress) options.progress({"ready", 0, 0});
  return CurrentExecutable(options.root);
}

}  // namespace velmdoc::updater

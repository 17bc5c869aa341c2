/*
 * Maps an update failure to a catalogue key by testing error kinds in a fixed order, where the
 * first match wins. It then falls back to the failure's errno for disk problems, and otherwise to
 * a default key. UpdateErrorState looks the key up in the locale's catalogue.
 */
#include "app/update_errors.h"

#include <cerrno>

#include "desktop/updater/manifest.h"
#include "i18n/i18n.h"
#include "net/download.h"
#include "net/http.h"
#include "net/stall_guard.h"
#include "updater/updater.h"

namespace velmdoc::app {
namespace {

// True when err is any of the listed kinds.
bool AnyOf(const core::Error& err, std::initializer_list<const core::ErrorKind*> kinds) {
  for (const core::ErrorKind* kind : kinds) {
    if (err.Is(*kind)) return true;
  }
  return false;
}

// Failures of the local file system rather than of the update.
bool DiskError(const core::Error& err) {
  // Covers full disk, quota, read-only, permission and I/O failures; any other errno is not a disk
  // error.
  switch (err.sys_errno()) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EACCES:
    case EPERM:
    case EIO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view UpdateErrorKey(const core::Error& err) {
  // A stall ends the transfer through a cancelled context: tested before the network kinds.
  if (err.Is(net::kErrBodyStalled)) return "updater.errorStalled";
  // A digest mismatch is reported to the user as a signature problem.
  if (AnyOf(err,
            {&updater::kErrUnsigned, &updater::kErrBadSignature, &updater::kErrDigestMismatch})) {
    return "updater.errorSignature";
  }
  if (AnyOf(err, {&desktop::updater::kErrManifestStatus, &desktop::updater::kErrManifestInvalid,
                  &net::kErrDownloadStatus})) {
    return "updater.errorServer";
  }
  if (AnyOf(err, {&net::kErrConnect, &net::kErrNameResolution, &net::kErrTimeout,
                  &core::kErrDeadlineExceeded})) {
    return "updater.errorNetwork";
  }
  if (err.Is(updater::kErrNotSideBySide)) return "updater.errorUnsupported";
  // Tested after the kinds, so an error that matches a listed kind keeps that kind's sentence
  // whatever its errno.
  if (DiskError(err)) return "updater.errorDisk";
  return "updater.errorDefault";
}

nlohmann::json UpdateErrorState(std::string_view locale, const core::Error& err) {
  return {{"state", "error"}, {"error", i18n::T(locale, std::string(UpdateErrorKey(err)))}};
}

}  // namespace velmdoc::app

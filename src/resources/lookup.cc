// DefaultRoot, Lookup and Resolve: finding an installed component by its slot.
#include <cerrno>

#include "config/config.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "resources/json.h"
#include "resources/paths.h"
#include "resources/resources.h"

namespace velmdoc::resources {
namespace {

// Carries kErrNotExist so callers can test with Is, with a message of the form "op path: file does
// not exist".
core::Error NotExist(std::string_view op, const std::string& path) {
  return core::Error(core::kErrNotExist, std::string(op) + " " + path + ": file does not exist");
}

}  // namespace

core::Result<std::string> DefaultRoot() {
  std::string dir = TRY(config::AppDataDir());
  return core::JoinPath(dir, "resources");
}

// Takes the first index entry whose slot matches and resolves its entry through
// SecureResourcePath, which can fail and is then reported as broken, wrapping kErrResourceBroken.
// A missing index and a missing slot both give not-exist errors.
core::Result<LookupResult> Lookup(const std::string& root, std::string_view slot) {
  const std::string index_path = core::JoinPath(root, kIndexFileName);
  auto body = core::ReadFile(index_path);
  if (!body) {
    if (body.error().Is(core::kErrNotExist)) {
      return core::Fail(NotExist("lookup resource index", index_path));
    }
    return core::Fail(body.error());
  }
  Index index = TRY(DecodeIndex(*body));
  for (const Resource& r : index.Resources) {
    if (r.Slot != slot) continue;
    auto entry = SecureResourcePath(root, r);
    if (!entry) {
      core::Error broken(kErrResourceBroken);
      return core::Fail(
          core::Errorf("resource slot %s is broken: %w (%v)", slot, broken, entry.error()));
    }
    return LookupResult{*entry, r};
  }
  return core::Fail(NotExist("lookup resource slot " + std::string(slot), index_path));
}

// Every failure, from the data folder to the lookup, becomes nullopt.
std::optional<std::string> Resolve(std::string_view slot) {
  auto root = DefaultRoot();
  if (!root) return std::nullopt;
  auto found = Lookup(*root, slot);
  if (!found) return std::nullopt;
  return found->Entry;
}

}  // namespace velmdoc::resources

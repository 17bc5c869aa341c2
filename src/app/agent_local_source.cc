/*
 * Builds RuntimeResources that take the agent runtime from a local folder instead of a downloaded
 * manifest. fetch_manifest makes a one-resource manifest from VERSION and the sizes of qorv and
 * claude. install copies both files into generations/<id>/<version> under the root, validates qorv
 * and writes a record file. lookup reads that record back and checks its entry, so the record file
 * is what links an install to later lookups.
 */
#include "app/agent_local_source.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json_parse.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace velmdoc::app {
namespace {

constexpr const char* kRecordName = "agent-local-runtime.json";
constexpr const char* kResourceID = "qorv-local";

// The source is opened with O_NOFOLLOW, and the target with O_EXCL so an existing file is never
// overwritten; install checks Exists first for that reason.
core::Status CopyExecutable(const std::string& from, const std::string& to) {
  core::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return core::Fail(core::Error::FromErrno("open", from, errno));
  core::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
  if (!out.valid()) return core::Fail(core::Error::FromErrno("open", to, errno));
  TRY(core::CopyStream(in.get(), out.get(), from, to));
  // The close result is returned so a failed final write on the copy is reported.
  return out.Close();
}

// lstat measures a link itself rather than its target, and a missing file counts as 0; the sizes
// serve only as progress totals.
std::int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

agent::RuntimeResources LocalFolderRuntime(std::string source_dir) {
  agent::RuntimeResources r;
  r.fetch_manifest = [source_dir](const core::Context&) -> core::Result<agent::RuntimeManifest> {
    // Trimmed so a trailing newline in VERSION does not become part of the version and folder
    // name.
    std::string version(core::TrimSpace(TRY(core::ReadFile(source_dir + "/VERSION"))));
    agent::RuntimeResource res;
    res.Slot = agent::kRuntimeSlot;
    res.ID = kResourceID;
    res.Version = version;
    // The sum is reported as the total in every progress event.
    res.Size = FileSize(source_dir + "/qorv") + FileSize(source_dir + "/claude");
    res.EntryRelPath = "qorv";
    return agent::RuntimeManifest{
        .SchemaVersion = 3, .Profile = agent::kRuntimeProfile, .Resources = {res}};
  };
  r.lookup = [](const std::string& root,
                const std::string& slot) -> core::Result<agent::InstalledRuntime> {
    auto data = core::ReadFile(core::JoinPath(root, kRecordName));
    if (!data) return core::Fail(data.error());
    auto j = core::ParseExternalJSON(*data);
    // A record for another slot fails the same way as no record at all.
    if (!j.is_object() || j.value("slot", "") != slot) return core::Fail(core::kErrNotExist);
    agent::InstalledRuntime out;
    out.resource.Slot = slot;
    out.resource.ID = kResourceID;
    out.resource.Version = j.value("version", "");
    out.resource.Generation = j.value("generation", "");
    out.entry_path = core::JoinPath(root, j.value("entry", ""));
    // The entry must resolve under the root and be a regular file; a record that points elsewhere
    // counts as a broken install.
    if (!core::StaysUnderRoot(root, out.entry_path) || !core::IsRegularFile(out.entry_path)) {
      return core::Fail(core::Error("resource slot r-8i is broken: indexed resource is broken"));
    }
    return out;
  };
  r.install = [source_dir](
                  const core::Context& ctx,
                  const agent::InstallRequest& req) -> core::Result<std::vector<std::string>> {
    // The local manifest always holds exactly one resource.
    const agent::RuntimeResource& res = req.manifest.Resources.at(0);
    auto report = [&](const char* phase, std::int64_t written, const std::string& error = "") {
      if (req.progress) req.progress({res.Slot, res.ID, phase, written, res.Size, error});
    };
    report("checking", 0);
    // One folder per version, so installing a new version leaves older copies in place.
    std::string rel = "generations/" + res.ID + "/" + res.Version;
    std::string dir = core::JoinPath(req.root, rel);
    auto fail = [&](core::Error err) {
      report("error", 0, err.text());
      return core::Fail(std::move(err));
    };
    if (auto made = core::MakeDirs(dir, 0755); !made) return fail(made.error());
    std::int64_t written = 0;
    // A file already present is kept as is, so repeating an install of the same version copies
    // nothing and does not compare contents.
    for (const char* name : {"qorv", "claude"}) {
      std::string target = core::JoinPath(dir, name);
      if (!core::Exists(target)) {
        if (auto copied = CopyExecutable(source_dir + "/" + name, target); !copied) {
          return fail(copied.error());
        }
      }
      // Running total: after qorv and claude it equals the two target sizes added together.
      written += FileSize(target);
      report("downloading", written);
    }
    report("installing", written);
    std::string entry = core::JoinPath(dir, "qorv");
    // Validation runs before the record is written, so lookup never finds an entry that failed
    // validation.
    if (auto valid = req.validate(ctx, entry, res); !valid) {
      return fail(core::Error::Wrap("validate resource r-8i", valid.error()));
    }
    // The generation is the version, because each version has its own folder.
    nlohmann::json record = {{"slot", res.Slot},
                             {"version", res.Version},
                             {"generation", res.Version},
                             {"entry", rel + "/qorv"}};
    // The record is replaced atomically, so lookup sees either the previous record or the new one.
    if (auto saved = core::WriteFileAtomic(core::JoinPath(req.root, kRecordName), record.dump());
        !saved) {
      return fail(saved.error());
    }
    report("ready", 0);
    // A local install reports no cleanup warnings.
    return std::vector<std::string>{};
  };
  return r;
}

}  // namespace velmdoc::app

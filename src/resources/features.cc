/*
 * Maps application features to the resource slots they need and installs those slots. Dependencies
 * is a fixed table of slot, install profile and features; FeatureDependencies picks the entries
 * for one feature, and InstalledState reports for each slot whether Lookup finds it.
 * EnsureDependencyResources groups dependencies by profile, orders profiles by kProfileOrder,
 * fetches one manifest per profile keeping only wanted slots, and only after every manifest is
 * fetched runs Ensure per profile, so a manifest failure stops things before anything is
 * installed. OverallProgress sums progress across all kept resources, giving one fraction for
 * every profile together.
 */
#include "resources/features.h"

#include <algorithm>
#include <map>

#include "core/gofmt.h"
#include "logging/std_log.h"

namespace velmdoc::resources {
namespace {

using logging::StdLogf;

constexpr std::string_view kProfileOrder[] = {"runtime", "image-tools", "claude-runtime"};

// The rank is the index in kProfileOrder; an unknown profile ranks 3, after all listed ones, and
// the stable sort keeps such profiles in first-seen order.
std::size_t ProfileRank(const std::string& profile) {
  auto it = std::find(std::begin(kProfileOrder), std::end(kProfileOrder), profile);
  return static_cast<std::size_t>(it - std::begin(kProfileOrder));
}

std::string SlotList(const std::vector<std::string>& slots) {
  std::string out = "[";
  // out.size() > 1 means something already follows "[", giving "[a b c]"; an empty list yields
  // "[]".
  for (const auto& s : slots) out += (out.size() > 1 ? " " : "") + s;
  return out + "]";
}

// Done bytes per slot against the sizes of every kept resource.
class OverallProgress {
 public:
  void Add(const Resource& r) {
    size_[r.Slot] = r.Size;
    total_ += r.Size;
  }
  // Installing and ready count a slot as fully done, downloading counts written bytes capped at
  // its size, and other phases or unknown slots change nothing; with sizes 100 and 300, one ready
  // and the other at 100 written, the result is 200 / 400 = 0.5.
  double Update(const Progress& p) {
    auto size = size_.find(p.Slot);
    if (size != size_.end()) {
      if (p.Phase == "installing" || p.Phase == "ready") done_[p.Slot] = size->second;
      if (p.Phase == "downloading") done_[p.Slot] = std::min(size->second, p.Written);
    }
    std::int64_t done = 0;
    for (const auto& [slot, n] : done_) done += n;
    // With no total known the fraction is 0 rather than a division by zero.
    return total_ > 0 ? static_cast<double>(done) / static_cast<double>(total_) : 0;
  }
  bool HasTotal() const { return total_ > 0; }

 private:
  std::map<std::string, std::int64_t> size_;
  std::map<std::string, std::int64_t> done_;
  std::int64_t total_ = 0;
};

struct ProfileRun {
  std::string profile;
  Manifest manifest;  // only the wanted slots
};

void Append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

const std::vector<Dependency>& Dependencies() {
  static const std::vector<Dependency> deps = {
      {"translate", "runtime", "r-4e", {kFeaturePDFTranslate}},
      {"pdf-translator", "runtime", "r-6g", {kFeaturePDFTranslate}},
      {"agent", "claude-runtime", kAgentRuntimeSlot, {kFeatureAgent}},
  };
  return deps;
}

// Collects every entry listing the feature; a name no entry lists is an error, not an empty list.
core::Result<std::vector<Dependency>> FeatureDependencies(std::string_view feature) {
  std::vector<Dependency> out;
  for (const Dependency& d : Dependencies()) {
    if (std::find(d.Features.begin(), d.Features.end(), feature) != d.Features.end()) {
      out.push_back(d);
    }
  }
  if (out.empty()) return core::Fail(core::Errorf("unknown feature %q", feature));
  return out;
}

std::vector<SlotState> InstalledState(const std::string& root,
                                      const std::vector<Dependency>& deps) {
  std::vector<SlotState> out;
  for (const Dependency& d : deps) {
    auto found = Lookup(root, d.Slot);
    // A missing slot keeps Lookup's error text so the caller can show why.
    out.push_back({d.Slot, found.has_value(), found ? "" : found.error().text()});
  }
  return out;
}

DependencyOutcome EnsureDependencyResources(const core::Context& ctx,
                                            const std::vector<Dependency>& deps,
                                            const DependencyInstall& options) {
  DependencyOutcome outcome;
  std::vector<std::string> profiles;
  std::map<std::string, std::vector<std::string>> slots;
  for (const Dependency& d : deps) {
    // The first visit to a profile creates its empty vector, so each profile enters the list once,
    // in first-seen order.
    if (slots[d.Profile].empty()) profiles.push_back(d.Profile);
    slots[d.Profile].push_back(d.Slot);
  }
  std::stable_sort(profiles.begin(), profiles.end(),
                   [](const auto& a, const auto& b) { return ProfileRank(a) < ProfileRank(b); });

  OverallProgress overall;
  std::vector<ProfileRun> runs;
  for (const std::string& profile : profiles) {
    StdLogf("resources: fetching manifest from %s (profile=%s %s/%s)", options.api_base_url,
            profile, options.platform, options.arch);
    auto manifest = options.fetch(ctx, options.api_base_url, profile, options.platform,
                                  options.arch, options.app_version);
    if (!manifest) {
      StdLogf("resources: fetch manifest failed: %v", manifest.error());
      outcome.error = core::Errorf("获取资源清单失败: %w", manifest.error());
      return outcome;
    }
    const auto& wanted = slots[profile];
    std::vector<Resource> kept;
    for (const Resource& r : manifest->Resources) {
      if (std::find(wanted.begin(), wanted.end(), r.Slot) == wanted.end()) continue;
      kept.push_back(r);
      overall.Add(r);
    }
    // A manifest holding none of the wanted slots is logged and skipped, not treated as an error.
    if (kept.empty()) {
      StdLogf("resources: no matching resources for profile %s (slots=%v)", profile,
              SlotList(wanted));
      continue;
    }
    manifest->Resources = std::move(kept);
    runs.push_back({profile, std::move(*manifest)});
  }

  // Ensure calls this for each progress event; it updates the shared totals, then passes the event
  // on and sends the overall fraction only once some total is known.
  ProgressFunc report = [&](const Progress& p) {
    if (p.Phase == "error") StdLogf("resources: ensure error slot=%s: %s", p.Slot, p.Error);
    double fraction = overall.Update(p);
    if (options.progress) options.progress(p);
    if (options.overall && overall.HasTotal()) options.overall(fraction);
  };
  // Profiles install one after another; the first failure returns at once, keeping the results of
  // profiles already installed.
  for (const ProfileRun& run : runs) {
    auto result = Ensure(ctx, options.root, report, run.manifest);
    if (!result) {
      StdLogf("resources: ensure failed: %v", result.error());
      outcome.error = core::Errorf("安装资源失败: %w", result.error());
      return outcome;
    }
    Append(outcome.result.Installed, result->Installed);
    Append(outcome.result.Skipped, result->Skipped);
    Append(outcome.result.CleanupWarnings, result->CleanupWarnings);
  }
  return outcome;
}

}  // namespace velmdoc::resources

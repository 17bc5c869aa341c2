// Runs the resource installer in a process of its own, for tests of two processes installing
// at once and of installs killed at random moments.
//
//   resource_ensure --root DIR --gateway URL --profile P     one Ensure of that profile's manifest
//   resource_ensure --root DIR --manifest FILE --loop        Ensure again and again, each time
//                                                            under fresh versions (new generations)
//
// Prints "progress {json}" per report, then "result {json}" or "error TEXT" (exit 1). The loop
// never ends by itself.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "core/context.h"
#include "core/files.h"
#include "resources/json.h"
#include "resources/resources.h"

namespace {

using namespace velmdoc;

void Print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void PrintProgress(const resources::Progress& p) {
  Print("progress " + resources::ProgressToJSON(p).dump());
}

int RunOnce(const resources::Manifest& manifest, const std::string& root) {
  auto result = resources::Ensure(core::Context::Background(), root, PrintProgress, manifest);
  if (!result) {
    Print("error " + result.error().text());
    return 1;
  }
  Print("result " + resources::ResultToJSON(*result).dump());
  return 0;
}

int Loop(resources::Manifest manifest, const std::string& root) {
  std::mt19937_64 rng{std::random_device{}()};
  for (long round = 0;; ++round) {
    resources::Manifest m = manifest;
    for (auto& r : m.Resources)
      r.Version += "-" + std::to_string(round) + "." + std::to_string(rng() % 100000);
    RunOnce(m, root);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, gateway, profile, manifest_file;
  bool loop = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--root") root = next();
    if (a == "--gateway") gateway = next();
    if (a == "--profile") profile = next();
    if (a == "--manifest") manifest_file = next();
    if (a == "--loop") loop = true;
  }
  core::Result<resources::Manifest> manifest = core::Fail(core::Error("no manifest given"));
  if (!manifest_file.empty()) {
    auto body = core::ReadFile(manifest_file);
    manifest = body ? resources::DecodeManifest(*body) : core::Fail(body.error());
  } else if (!gateway.empty()) {
    manifest = resources::FetchManifest(core::Context::Background(), gateway, profile, "linux",
                                        "amd64", "1.2.20");
  }
  if (!manifest) {
    Print("error " + manifest.error().text());
    return 1;
  }
  Print("fetched");
  return loop ? Loop(*manifest, root) : RunOnce(*manifest, root);
}

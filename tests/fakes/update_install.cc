// Installs one update in a process of its own, so that a test can kill it half-way.
//
//   update_install --root DIR --url URL --size N --signature B64 --key B64 --version V
//
// Prints each stage ("downloading" once, "verifying", "installing", "ready") on its own line,
// then "done PATH" or "error TEXT" (exit 1).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/crypto.h"
#include "net/http.h"
#include "updater/updater.h"

int main(int argc, char** argv) {
  using namespace velmdoc;
  std::string root, url, size, signature, key, version;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    std::string v = argv[i + 1];
    if (a == "--root") root = v;
    if (a == "--url") url = v;
    if (a == "--size") size = v;
    if (a == "--signature") signature = v;
    if (a == "--key") key = v;
    if (a == "--version") version = v;
  }
  desktop::updater::Release release;
  release.version = version;
  release.artifact.url = url;
  release.artifact.size = std::atoll(size.c_str());
  release.artifact.signature_algo = "ed25519";
  release.artifact.signature = core::Base64Decode(signature).value_or("");
  updater::InstallOptions options;
  options.root = root;
  options.public_key = key;
  std::string last;
  options.progress = [&last](const updater::UpdateProgress& p) {
    if (p.stage == last) return;
    last = p.stage;
    std::printf("%s\n", p.stage.c_str());
    std::fflush(stdout);
  };
  auto installed =
      updater::InstallRelease(core::Context::Background(), net::Client(), release, options);
  if (!installed) {
    std::printf("error %s\n", installed.error().text().c_str());
    return 1;
  }
  std::printf("done %s\n", installed->c_str());
  return 0;
}

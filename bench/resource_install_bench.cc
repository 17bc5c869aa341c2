// One resource install (download, hash, checked unpack, activation) of the archive at --url:
// the installer's side of resource_install_bench.sh.
//
//   resource_install_bench --root DIR --url URL --size N --sha256 HEX --id ID --entry PATH
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "resources/resources.h"

int main(int argc, char** argv) {
  using namespace velmdoc;
  resources::Resource r;
  r.Slot = "r-6g";
  r.Version = "bench";
  std::string root;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    std::string v = argv[i + 1];
    if (a == "--root") root = v;
    if (a == "--url") r.DownloadURL = v;
    if (a == "--size") r.Size = std::atoll(v.c_str());
    if (a == "--sha256") r.SHA256 = v;
    if (a == "--id") r.ID = v;
    if (a == "--entry") r.EntryRelPath = v;
  }
  resources::Manifest m;
  m.Resources = {r};
  auto start = std::chrono::steady_clock::now();
  auto result = resources::Ensure(core::Context::Background(), root, nullptr, m);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "install failed: %s\n", result.error().text().c_str());
    return 1;
  }
  std::printf("%.3f\n", secs);
  return 0;
}

// The built-in engine on one PDF, with a fake model service that answers at once (a small
// driver, not a test):
//   engine_bench FILE.pdf
// prints extraction plus layout in ms per page and how many pages needed poppler's text; the
// whole engine without model time against pdftotext plus pdftocairo -pdf on the same file; and
// the output size growth per 1,500 distinct CJK characters of translation.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "engine/job.h"
#include "engine/layout.h"
#include "engine/source_document.h"
#include "pdftranslator/artifacts.h"
#include "support/fake_chat_server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Distinct characters of three UTF-8 bytes (the CJK planes) in `text`.
void CollectCJK(const std::string& text, std::set<std::string>& out) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xF0) == 0xE0) {
      out.insert(text.substr(i, 3));
      i += 2;
    }
  }
}

// The one-minute load average: the ratios mean little on a busy machine.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string load;
  in >> load;
  return load.empty() ? "?" : load;
}

}  // namespace

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libpoppler\n";
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: engine_bench FILE.pdf\n");
    return 2;
  }
  const std::string source = fs::absolute(argv[1]);
  auto doc = velmdoc::engine::SourceDocument::Open(source);
  if (!doc) {
    std::fprintf(stderr, "%s\n", doc.error().text().c_str());
    return 1;
  }
  auto t0 = Clock::now();
  int pages = (*doc)->page_count();
  double parse_s = 0, first_s = 0;
  int extractor_pages = 0;
  for (int i = 0; i < pages; ++i) {
    auto t1 = Clock::now();
    auto page = (*doc)->ParsePage(i);
    parse_s += Seconds(t1);
    if (page) (void)velmdoc::engine::AnalyzeLayout(*page);
    if (page && page->extractor_text) ++extractor_pages;
    if (i == 0) first_s = Seconds(t1);
  }
  double layout_s = Seconds(t0);

  fs::path dir = fs::temp_directory_path() / ("engine-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "job");
  fs::copy_file(source, dir / "job/source.pdf", fs::copy_options::overwrite_existing);
  velmdoc::testing::FakeChatServer model;
  if (!model.Start()) return 1;
  velmdoc::engine::JobRequest r;
  r.job_id = "bench";
  r.job_dir = dir / "job";
  r.source_language = "en";
  r.target_language = "zh-CN";
  r.output_kinds = {"translated", "bilingual"};
  r.endpoint = {model.base_url(), "k", "bench"};
  t0 = Clock::now();
  auto stats = velmdoc::engine::RunJob(velmdoc::core::Context::Background(), r, "", {});
  double engine_s = Seconds(t0);
  if (!stats) {
    std::fprintf(stderr, "%s\n", stats.error().text().c_str());
    return 1;
  }
  t0 = Clock::now();
  std::string cmd = "pdftotext '" + source + "' /dev/null && pdftocairo -pdf '" + source + "' '" +
                    (dir / "cairo.pdf").string() + "'";
  if (std::system(cmd.c_str()) != 0) return 1;
  double poppler_s = Seconds(t0);

  std::set<std::string> cjk;
  auto artifact = velmdoc::pdftranslator::ReadTranslationArtifact(
      (dir / "job" / velmdoc::pdftranslator::kTranslationsFileName).string());
  if (artifact) {
    for (const auto& t : artifact->Translations) CollectCJK(t.Text, cjk);
  }
  double growth_kb = (static_cast<double>(fs::file_size(dir / "job/translated.pdf")) -
                      static_cast<double>(fs::file_size(source))) /
                     1024;
  std::printf("file %s: %d pages, %d paragraphs (load average %s)\n", source.c_str(), pages,
              stats->paragraphs, LoadAverage().c_str());
  std::printf(
      "extraction+layout: %.2f ms/page (extraction %.2f, layout %.2f; first page %.2f ms)\n",
      layout_s * 1000 / pages, parse_s * 1000 / pages, (layout_s - parse_s) * 1000 / pages,
      first_s * 1000);
  std::printf("pages whose text came from poppler: %d of %d\n", extractor_pages, pages);
  std::printf(
      "engine without model time: %.3f s; pdftotext + pdftocairo -pdf: %.3f s; ratio %.2f\n",
      engine_s, poppler_s, engine_s / poppler_s);
  std::printf("output growth: %.0f KB for %zu distinct CJK characters = %.0f KB per 1500\n",
              growth_kb, cjk.size(), cjk.empty() ? 0.0 : growth_kb * 1500 / cjk.size());
  fs::remove_all(dir);
  return 0;
}

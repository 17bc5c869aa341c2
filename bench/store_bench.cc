// List over 10,000 jobs compared with reading the same job.json files with plain read() calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/crypto.h"
#include "pdftranslator/store.h"

namespace {

namespace fs = std::filesystem;
using velmdoc::pdftranslator::EncodeJob;
using velmdoc::pdftranslator::NewJob;
using velmdoc::pdftranslator::SubmitRequest;

// The job count is shared by the fixture, the size checks and the ratio line.
constexpr int kJobs = 10'000;

// Writes with raw open/write and exits the whole process on any failure or short write.
void WriteFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

// A jobs root with kJobs complete job directories, built once (without syncing, it is scratch).
struct Fixture {
  std::string root;
  std::vector<std::string> job_files;

  // Job i is queued when i%3 is 0 (i=0, 3, 6…) and completed otherwise. Each folder holds
  // job.json, a 4 KiB source.pdf and engine.json, and every job.json path is recorded for the
  // other benchmarks.
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "store-bench-XXXXXX").string();
    // root is the "jobs" folder inside the mkdtemp folder, so the destructor removes its parent.
    root = std::string(::mkdtemp(tmpl.data())) + "/jobs";
    fs::create_directory(root);
    SubmitRequest req;
    req.SourcePath = "/home/user/papers/attention-is-all-you-need.pdf";
    req.SourceLanguage = "en";
    req.TargetLanguage = "zh";
    req.OutputKinds = {"bilingual", "translated"};
    std::string source(4096, 'p');
    for (int i = 0; i < kJobs; ++i) {
      auto job = NewJob(velmdoc::core::NewUUIDv4(), req);
      job.Status = i % 3 ? velmdoc::pdftranslator::Status::kCompleted
                         : velmdoc::pdftranslator::Status::kQueued;
      job.Progress.Detail = "正在翻译第 3 页";
      job.Progress.Percent = 100;
      std::string dir = root + "/" + job.ID();
      job.OutputPaths = {{velmdoc::pdftranslator::ResultKind::kBilingual, dir + "/bilingual.pdf"}};
      fs::create_directory(dir);
      WriteFile(dir + "/job.json", EncodeJob(job));
      WriteFile(dir + "/source.pdf", source);
      WriteFile(dir + "/engine.json", "{}");
      job_files.push_back(dir + "/job.json");
    }
  }

  ~Fixture() { fs::remove_all(fs::path(root).parent_path()); }
};

// A function-local static builds the fixture on first call only, and every benchmark shares it.
Fixture& Jobs() {
  static Fixture fixture;
  return fixture;
}

// A store is made once per benchmark run; each iteration lists every job and must get kJobs back.
void BM_List(benchmark::State& state) {
  auto store = velmdoc::pdftranslator::NewJSONStore(Jobs().root);
  auto ctx = velmdoc::core::Context::Background();
  for (auto _ : state) {
    auto jobs = store->List(ctx);
    if (!jobs || jobs->size() != kJobs) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(jobs);
  }
}

// This is the I/O baseline: each job.json is read through a 64 KiB buffer, and the byte count is
// summed so the reads are not optimised away.
void BM_PlainReads(benchmark::State& state) {
  const auto& files = Jobs().job_files;
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    std::size_t total = 0;
    for (const std::string& path : files) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t n;
      while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<std::size_t>(n);
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
  }
}

// The decoding share of List: the same files decoded from memory.
void BM_DecodeOnly(benchmark::State& state) {
  // The files are loaded before the timed loop, so only DecodeJob is measured.
  std::vector<std::string> texts;
  for (const std::string& path : Jobs().job_files) {
    std::ifstream in(path);
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (auto _ : state) {
    for (const std::string& text : texts) {
      auto job = velmdoc::pdftranslator::DecodeJob(text);
      if (!job) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(job);
    }
  }
}

// MinTime(2.0) adds "/min_time:2.000" to the run names, and Finalize looks them up under exactly
// those names.
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainReads)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Prints the List / plain-read ratio after the usual console table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Records the mean real time per iteration for each named run, then leaves printing to the
  // console reporter.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        seconds_[run.benchmark_name()] = run.real_accumulated_time / run.iterations;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints the ratio only when both runs were recorded and the plain time is positive. For
  // example, List at 30 ms against reads at 12 ms gives 2.50x.
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto list = seconds_.find("BM_List/min_time:2.000");
    auto plain = seconds_.find("BM_PlainReads/min_time:2.000");
    if (list == seconds_.end() || plain == seconds_.end() || plain->second <= 0) return;
    std::printf("List of %d jobs: %.2f ms; plain reads: %.2f ms; ratio %.2fx (bar: 2x)\n", kJobs,
                list->second * 1e3, plain->second * 1e3, list->second / plain->second);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Jobs();  // build the fixture before any timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

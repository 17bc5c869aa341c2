// Submit-to-first-event latency of the PDF translation module with a long job history on disk.
//
//   scheduler_bench [finished_jobs=10000] [submits=50]
//
// Prints the latency from calling Submit to the job's first event ("queued") and to the event
// that shows it picked to run ("analyzing"), plus the cost of one full store listing, which is
// what every scheduling decision would pay if it re-read the history from disk.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bounded_queue.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/files.h"
#include "pdftranslator/module.h"
#include "pdftranslator/runner.h"
#include "pdftranslator/store.h"

namespace pt = velmdoc::pdftranslator;
namespace core = velmdoc::core;
using Clock = std::chrono::steady_clock;

namespace {

// Builds an en→zh request that asks only for the "translated" output. Both the seeded history job
// and every timed Submit use it, so new jobs have the same shape as the history.
pt::SubmitRequest Request(const std::string& source) {
  pt::SubmitRequest request;
  request.SourcePath = source;
  request.SourceLanguage = "en";
  request.TargetLanguage = "zh";
  request.OutputKinds = {"translated"};
  return request;
}

// Finishes every job at once with the requested outputs.
class InstantWorker final : public pt::FullPipelineWorker {
 public:
  core::Status CancelJob(const core::Context&, const std::string&) override { return core::Ok(); }
  core::Status Health(const core::Context&) override { return core::Ok(); }
  core::Status RunFull(const core::Context&, const pt::FullPipelineRequest& request,
                       const pt::ProgressCallback&) override {
    // Writes one stub PDF per requested kind into the job folder, so each job finishes with its
    // outputs at once and the timings show only scheduling cost.
    for (const auto& kind : request.OutputKinds) {
      std::ofstream(request.JobDir + "/" +
                    std::string(pt::ResultFileName(*pt::ParseResultKind(kind))))
          << "%PDF-1.7\n";
    }
    return core::Ok();
  }
};

void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Copies one finished job directory `count` times under fresh ids (plain writes: this is set-up).
void FillHistory(const std::string& root, const std::string& source, int count) {
  // Creates one real job through the store, marks it completed, saves it, and then clones its
  // folder count-1 times. For count=10000 that is 1 created job plus 9999 copies, which matches
  // the exact count that main later checks against List.
  auto store = pt::NewJSONStore(root);
  const auto ctx = core::Context::Background();
  auto model = store->Create(ctx, Request(source));
  if (!model) {
    std::fprintf(stderr, "create: %s\n", model.error().text().c_str());
    std::exit(1);
  }
  model->Status = pt::Status::kCompleted;
  model->Progress.Stage = "completed";
  model->Progress.Percent = 100;
  if (auto saved = store->Save(ctx, *model); !saved) std::exit(1);
  const std::filesystem::path model_dir = root + "/" + model->ID();
  // The file is read after Save, so every clone carries the completed status and 100% progress.
  const std::string job_json = *core::ReadFile((model_dir / "job.json").string());
  for (int i = 1; i < count; ++i) {
    const std::string id = core::NewUUIDv4();
    const std::filesystem::path dir = std::filesystem::path(root) / id;
    std::filesystem::create_directory(dir);
    // Only files that the seed job actually has are copied.
    for (const char* name : {"source.pdf", "engine.json", "translated.pdf"}) {
      if (std::filesystem::exists(model_dir / name)) {
        std::filesystem::copy_file(model_dir / name, dir / name);
      }
    }
    std::string text = job_json;
    // Swaps every occurrence of the seed id in the JSON for the new id. The next search starts
    // after the inserted id, so the text just written is never scanned again.
    for (auto pos = text.find(model->ID()); pos != std::string::npos;
         pos = text.find(model->ID(), pos + id.size())) {
      text.replace(pos, model->ID().size(), id);
    }
    WriteText(dir / "job.json", text);
  }
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void PrintStats(const char* name, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  // Takes the element at floor(q*(n-1)) of the sorted samples. With 50 samples, the median is
  // index 24 and p95 is floor(46.55)=46.
  auto at = [&](double q) { return samples[static_cast<size_t>(q * (samples.size() - 1))]; };
  std::printf("%-28s median %8.3f ms   p95 %8.3f ms   max %8.3f ms\n", name, at(0.5), at(0.95),
              samples.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int history = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int submits = argc > 2 ? std::atoi(argv[2]) : 50;

  // mkdtemp rewrites XXXXXX in place, so tmpl holds the created folder's name afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "scheduler-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string base = tmpl;
  const std::string root = base + "/jobs";
  const std::string source = base + "/paper.pdf";
  WriteText(source, "%PDF-1.7\nbench\n");

  auto setup_start = Clock::now();
  FillHistory(root, source, history);
  std::printf("history: %d finished jobs written in %.0f ms\n", history,
              Ms(Clock::now() - setup_start));

  auto store = pt::NewJSONStore(root);
  const auto ctx = core::Context::Background();
  std::vector<double> listing;
  // Five timed listings are taken, and each must return exactly `history` jobs or the program
  // exits with 1.
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    auto jobs = store->List(ctx);
    listing.push_back(Ms(Clock::now() - t));
    if (!jobs || static_cast<int>(jobs->size()) != history) return 1;
  }

  // The module shares the same store that was filled above. The credentials callback returns fixed
  // values, and InstantWorker never uses them.
  auto module = std::make_unique<pt::Module>(pt::ModuleDeps{
      .store = store,
      .worker = std::make_shared<InstantWorker>(),
      .credentials = []() -> core::Result<pt::EngineCredentials> {
        return pt::EngineCredentials{.APIKey = "k", .BaseURL = "http://127.0.0.1:9", .Model = "m"};
      }});
  // Subscribing before Start means no event from the first submit can be missed.
  auto events = module->Subscribe(4096);
  auto start_time = Clock::now();
  if (auto started = module->Start(ctx); !started) {
    std::fprintf(stderr, "start: %s\n", started.error().text().c_str());
    return 1;
  }
  std::printf("start (reconcile %d jobs): %.0f ms\n", history, Ms(Clock::now() - start_time));

  // A subscriber thread stamps each event when it arrives, while Submit may still be running.
  std::mutex mu;
  std::map<std::string, Clock::time_point> first_seen;  // guarded by mu
  std::map<std::string, Clock::time_point> picked_at;   // guarded by mu
  core::BoundedQueue<std::string> completed(4096);
  std::thread consumer([&] {
    while (auto event = events.events->PopFor(std::chrono::seconds(60))) {
      auto now = Clock::now();
      {
        std::lock_guard lock(mu);
        // try_emplace keeps the earliest stamp per job id, so later events never overwrite it.
        first_seen.try_emplace(event->ID(), now);
        if (event->Status == pt::Status::kAnalyzing) picked_at.try_emplace(event->ID(), now);
      }
      // Completed ids are handed to the submit loop; each one is pushed only after its stamps are
      // recorded under mu.
      if (event->Status == pt::Status::kCompleted) completed.PushDropOldest(event->ID());
    }
  });

  std::vector<double> first_event;
  std::vector<double> picked;
  std::vector<double> submit_call;
  // Each submit waits for its own completion event before the next one starts, so every
  // measurement sees an idle scheduler. Completions of other ids are skipped.
  for (int i = 0; i < submits; ++i) {
    auto t0 = Clock::now();
    auto job = module->Submit(ctx, Request(source));
    submit_call.push_back(Ms(Clock::now() - t0));
    if (!job) return 1;
    while (auto id = completed.PopFor(std::chrono::seconds(60))) {
      if (*id == job->ID()) break;
    }
    std::lock_guard lock(mu);
    // at() throws if the consumer saw no event with that status for this job.
    first_event.push_back(Ms(first_seen.at(job->ID()) - t0));
    picked.push_back(Ms(picked_at.at(job->ID()) - t0));
  }
  auto closed = module->Close();  // ends the subscription, so the consumer returns
  consumer.join();

  PrintStats("store List (full history)", listing);
  PrintStats("Submit call", submit_call);
  PrintStats("Submit -> first event", first_event);
  PrintStats("Submit -> picked (analyzing)", picked);
  std::filesystem::remove_all(base);
  return closed ? 0 : 1;
}

// Measurement driver for the loopback API (not a test):
//   httpserver_bench upload        peak RSS while a 256 MiB upload streams in
//   httpserver_bench serve-list    100 jobs, prints a wrk command line, serves until stdin closes
//   httpserver_bench sse-latency   time from a job save to its event reaching a stream client
// HOME is pointed at a fresh temp folder first, so the real profile is never touched.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/context.h"
#include "pdftranslator/httpserver/server.h"
#include "pdftranslator/module.h"
#include "pdftranslator/store.h"

namespace pt = velmdoc::pdftranslator;
namespace hs = velmdoc::pdftranslator::httpserver;
namespace core = velmdoc::core;
using velmdoc::core::Context;
using Clock = std::chrono::steady_clock;

namespace {

// Reads a "Key:   value kB" line of this process's own status file; rfind(key, 0) == 0 is a
// starts-with test. stol skips the spaces and stops at " kB". Returns -1 when the key is missing.
long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// Resets VmHWM to the current RSS (Linux clear_refs value 5).
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Worker whose three overrides return a default-constructed Status without doing anything, so no
// translation work runs while the HTTP layer is measured.
class IdleWorker final : public pt::FullPipelineWorker {
 public:
  velmdoc::core::Status CancelJob(const Context&, const std::string&) override { return {}; }
  velmdoc::core::Status Health(const Context&) override { return {}; }
  velmdoc::core::Status RunFull(const Context&, const pt::FullPipelineRequest&,
                                const pt::ProgressCallback&) override {
    return {};
  }
};

// Records when each save of (job, status) returned.
class TimingStore final : public pt::Store {
 public:
  // Every Store call is forwarded to inner_ unchanged; only Save and SaveRevertible also record a
  // time.
  explicit TimingStore(std::shared_ptr<pt::Store> inner) : inner_(std::move(inner)) {}
  // Looks up the time the latest save of this id with this status returned, using the same
  // "id/status" key that Timed writes; nullopt if there was none.
  std::optional<Clock::time_point> SavedAt(const std::string& id, const std::string& status) {
    std::lock_guard lock(mu_);
    auto it = saved_.find(id + "/" + status);
    if (it == saved_.end()) return std::nullopt;
    return it->second;
  }

  velmdoc::core::Status AppendTranslations(const Context& c, const std::string& id,
                                           const std::vector<pt::TranslationRecord>& r) override {
    return inner_->AppendTranslations(c, id, r);
  }
  velmdoc::core::Status CommitTranslationBatch(const Context& c, const std::string& id,
                                               const pt::TranslationBatchFact& b) override {
    return inner_->CommitTranslationBatch(c, id, b);
  }
  velmdoc::core::Result<pt::Job> Create(const Context& c, const pt::SubmitRequest& r) override {
    return inner_->Create(c, r);
  }
  velmdoc::core::Status Delete(const Context& c, const std::string& id) override {
    return inner_->Delete(c, id);
  }
  velmdoc::core::Result<pt::Job> Get(const Context& c, const std::string& id) override {
    return inner_->Get(c, id);
  }
  velmdoc::core::Result<std::string> JobDir(const Context& c, const std::string& id) override {
    return inner_->JobDir(c, id);
  }
  velmdoc::core::Result<std::vector<pt::Job>> List(const Context& c) override {
    return inner_->List(c);
  }
  velmdoc::core::Result<std::vector<pt::TranslationRecord>> ReadCompletedTranslations(
      const Context& c, const std::string& id) override {
    return inner_->ReadCompletedTranslations(c, id);
  }
  velmdoc::core::Result<pt::TranslationCheckpoint> ReadTranslationCheckpoint(
      const Context& c, const std::string& id) override {
    return inner_->ReadTranslationCheckpoint(c, id);
  }
  velmdoc::core::Result<std::vector<pt::UnitRecord>> ReadUnits(const Context& c,
                                                               const std::string& id) override {
    return inner_->ReadUnits(c, id);
  }
  velmdoc::core::Result<pt::ReconciledJobs> Reconcile(const Context& c) override {
    return inner_->Reconcile(c);
  }
  velmdoc::core::Result<pt::IndexDrift> ScanIndexed(
      const Context& c, const pt::UncheckedJobs& unchecked,
      const std::unordered_set<std::string>& known) override {
    return inner_->ScanIndexed(c, unchecked, known);
  }
  velmdoc::core::Result<pt::ReconciledJobs> ReadDrift(const Context& c,
                                                      const pt::IndexDrift& drift) override {
    return inner_->ReadDrift(c, drift);
  }
  velmdoc::core::Result<pt::Job> ReconcileJob(const Context& c, const std::string& id) override {
    return inner_->ReconcileJob(c, id);
  }
  velmdoc::core::Status WriteIndex(const Context& c,
                                   const std::vector<pt::ListedJob>& jobs) override {
    return inner_->WriteIndex(c, jobs);
  }
  // The inner save is an argument, so it finishes before Timed reads the clock; the stamp marks
  // when the save had returned, not when it began.
  velmdoc::core::Result<pt::Job> Save(const Context& c, const pt::Job& job) override {
    return Timed(job, inner_->Save(c, job));
  }
  velmdoc::core::Result<pt::Job> SaveRevertible(const Context& c, const pt::Job& job) override {
    return Timed(job, inner_->SaveRevertible(c, job));
  }

 private:
  // Records whether or not the save succeeded, keyed by the status the caller asked to store. A
  // later save with the same id and status overwrites the earlier time, which SSELatency depends
  // on because its job passes through the same statuses over and over.
  velmdoc::core::Result<pt::Job> Timed(const pt::Job& job, velmdoc::core::Result<pt::Job> saved) {
    std::lock_guard lock(mu_);
    saved_[job.ID() + "/" + std::string(pt::StatusName(job.Status))] = Clock::now();
    return saved;
  }

  std::shared_ptr<pt::Store> inner_;
  // Guards saved_: saves happen on whichever thread calls into the module, while SavedAt is called
  // from the SSE reader thread.
  std::mutex mu_;
  std::map<std::string, Clock::time_point> saved_;
};

// Everything one mode needs; home is the temporary folder that Cleanup deletes.
struct Rig {
  std::string home;
  std::shared_ptr<TimingStore> store;
  std::shared_ptr<pt::Module> module;
  std::unique_ptr<hs::Server> server;
};

// HOME is switched before the store, module and server are built, so any path they derive from
// HOME falls inside the temporary folder. mkdtemp replaces the XXXXXX in tmpl in place.
Rig MakeRig() {
  Rig rig;
  char tmpl[] = "/tmp/httpserver-bench-XXXXXX";
  rig.home = ::mkdtemp(tmpl);
  ::setenv("HOME", rig.home.c_str(), 1);
  ::unsetenv("USERPROFILE");
  rig.store = std::make_shared<TimingStore>(pt::NewJSONStore(rig.home + "/jobs"));
  rig.module = std::make_shared<pt::Module>(pt::ModuleDeps{
      .store = rig.store, .worker = std::make_shared<IdleWorker>(), .credentials = nullptr});
  hs::ServerOptions options;
  options.data_dir = rig.home + "/.velmdoc";
  options.engine_options = [] { return pt::EngineOptions{}.Normalized(); };
  // Server log lines are dropped, so the output holds only results.
  options.log = [](std::string_view) {};
  rig.server = std::move(*hs::NewServer(rig.module, options));
  // A server that cannot start aborts the driver, since no figure would mean anything.
  if (!rig.server->Start()) std::abort();
  return rig;
}

// The server is shut down before the module is closed, and the folder is removed last.
void Cleanup(Rig& rig) {
  rig.server->Shutdown();
  core::IgnoreError(rig.module->Close(), "the measurement is what counts");
  std::filesystem::remove_all(rig.home);
}

// Writes a file that begins with a PDF header and has nothing else in it.
std::string SmallPDF(const Rig& rig) {
  std::string path = rig.home + "/paper.pdf";
  std::ofstream(path) << "%PDF-1.7 bench\n";
  return path;
}

int Upload() {
  Rig rig = MakeRig();
  // The file part (256 MiB) starts like a PDF: anything else is refused before it is queued.
  const std::string magic = "%PDF-1.7\n";
  const std::string head =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.pdf\"\r\n\r\n" + magic;
  // The rest of the file part after magic: 268435456 - 9 = 268435447 bytes, so magic plus filler
  // is exactly 256 MiB.
  const std::int64_t size = (256LL << 20) - static_cast<std::int64_t>(magic.size());
  const std::string tail = "\r\n--B--\r\n";
  // One 64 KiB block of 'x' is sent over and over, so the client's own buffer stays at 64 KiB
  // instead of 256 MiB.
  const std::string filler(64 << 10, 'x');
  // The Content-Length: head, file bytes and tail together.
  const std::int64_t total = static_cast<std::int64_t>(head.size()) + size + tail.size();
  long before = StatusKiB("VmRSS:");
  // Clearing the peak right before the upload makes VmHWM afterwards cover only the upload. Client
  // and server share this process, so the figure includes both.
  ResetPeak();
  httplib::Client cli("127.0.0.1", rig.server->port());
  // Ten-minute timeouts, so a slow transfer of 256 MiB is not cut off.
  cli.set_read_timeout(600, 0);
  cli.set_write_timeout(600, 0);
  auto start = Clock::now();
  auto res = cli.Post(
      std::string(hs::kRoutePrefix) + "/jobs", {{"Authorization", "Bearer " + rig.server->token()}},
      static_cast<std::size_t>(total),
      [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        auto at = static_cast<std::int64_t>(offset);
        const std::int64_t body_end = static_cast<std::int64_t>(head.size()) + size;
        if (at < static_cast<std::int64_t>(head.size())) {
          return sink.write(head.data() + at, head.size() - at);
        }
        if (at < body_end) {
          // Near the end of the file part the write shrinks to what is left, e.g. 10 bytes
          // remaining gives a 10-byte write that ends exactly at body_end.
          auto n = std::min<std::int64_t>(body_end - at, filler.size());
          return sink.write(filler.data(), static_cast<std::size_t>(n));
        }
        return sink.write(tail.data() + (at - body_end), tail.size() - (at - body_end));
      },
      "multipart/form-data; boundary=B");
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("upload: status %d in %.2f s (%.0f MiB/s, includes the job's own copy)\n",
              res ? res->status : -1, secs, 256 / secs);
  std::printf("upload: VmRSS before %ld KiB, peak (VmHWM) during upload %ld KiB, growth %ld KiB\n",
              before, StatusKiB("VmHWM:"), StatusKiB("VmHWM:") - before);
  Cleanup(rig);
  return res && res->status == 200 ? 0 : 1;
}

int ServeList() {
  Rig rig = MakeRig();
  pt::SubmitRequest request;
  request.SourcePath = SmallPDF(rig);
  request.OutputKinds = {"translated"};
  // 100 jobs give the listing served to wrk some size; any failed submit exits 1.
  for (int i = 0; i < 100; ++i) {
    if (!rig.module->Submit(Context::Background(), request)) return 1;
  }
  std::printf(
      "wrk -t2 -c16 -d10s -H 'Authorization: Bearer %s' "
      "http://127.0.0.1:%d%s/jobs\n",
      rig.server->token().c_str(), rig.server->port(), hs::kRoutePrefix);
  std::fflush(stdout);
  std::string line;
  // Blocks until stdin reaches EOF, keeping the server up while the printed wrk command runs from
  // another shell.
  while (std::getline(std::cin, line)) {
  }
  Cleanup(rig);
  return 0;
}

int SSELatency() {
  Rig rig = MakeRig();
  pt::SubmitRequest request;
  request.SourcePath = SmallPDF(rig);
  request.OutputKinds = {"translated"};
  auto job = rig.module->Submit(Context::Background(), request);
  if (!job) return 1;
  const std::string id = job->ID();

  // A raw socket, so the arrival time of each chunk is taken the moment recv returns.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(rig.server->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 1;
  std::string get = std::string("GET ") + hs::kRoutePrefix +
                    "/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                    rig.server->token() + "\r\n\r\n";
  (void)::send(fd, get.data(), get.size(), MSG_NOSIGNAL);

  std::vector<double> micros;
  std::mutex mu;
  std::condition_variable cv;
  // The reader sets it to 1 << 30 when it stops, so any pending wait_for returns at once instead
  // of timing out.
  int seen = 0;  // guarded by mu
  const int kEvents = 1000;
  // Reads events as they arrive; each is matched with the save of its (id, status). The driver
  // makes the next save only after the previous event arrived, so the match is exact.
  std::thread reader([&] {
    std::string buffer;
    for (;;) {
      char buf[16384];
      pollfd p{fd, POLLIN, 0};
      // Stops after 10 s of silence or on a poll error, as well as on EOF.
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      // One timestamp per recv serves every event parsed from that chunk.
      auto received = Clock::now();
      buffer.append(buf, n);
      std::size_t pos;
      // An event is found by "\ndata: " and runs to the next newline; an incomplete line stays in
      // buffer until more bytes arrive. Erasing up to but not including that newline keeps a
      // leading '\n' so the next search can match.
      while ((pos = buffer.find("\ndata: ")) != std::string::npos) {
        std::size_t end = buffer.find('\n', pos + 7);
        if (end == std::string::npos) break;
        // pos + 7 skips "\ndata: ", which is 7 characters.
        std::string data = buffer.substr(pos + 7, end - pos - 7);
        buffer.erase(0, end);
        std::size_t at = data.find("\"status\":\"");
        // The status is the text between "\"status\":\"" (10 characters) and the next quote.
        std::string status = data.substr(at + 10, data.find('"', at + 10) - at - 10);
        std::lock_guard lock(mu);
        // The first event reports the job as it was when the stream opened, not a save made by the
        // loop, so it is counted but not timed.
        if (seen > 0) {
          if (auto saved = rig.store->SavedAt(id, status)) {
            micros.push_back(std::chrono::duration<double, std::micro>(received - *saved).count());
          }
        }
        ++seen;
        cv.notify_all();
      }
      std::lock_guard lock(mu);
      // Stops once kEvents latencies are collected.
      if (static_cast<int>(micros.size()) >= kEvents) break;
    }
    std::lock_guard lock(mu);
    seen = 1 << 30;
    cv.notify_all();
  });
  // Waits up to 10 s until at least count events have been read; returns false on timeout, which
  // ends the loop below.
  auto wait_for = [&](int count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen >= count; });
  };
  // Each round expects three more events: two after Cancel and one after Resume.
  int expected = 1;  // the existing job
  bool ok = wait_for(expected);
  while (ok && expected < kEvents + 1) {
    core::IgnoreError(rig.module->Cancel(Context::Background(), id),
                      "the event is awaited");  // "cancelling", "cancelled"
    // Waiting for every event before the next call keeps at most one event in flight, so the time
    // SavedAt returns belongs to the save that caused it and not to a later save with the same
    // status.
    ok = wait_for(expected += 2);
    core::IgnoreError(rig.module->Resume(Context::Background(), id),
                      "the event is awaited");  // "queued"
    ok = ok && wait_for(expected += 1);
  }
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return 1;
  // Nearest lower rank on the sorted samples: with 1000 samples, p99 is index floor(0.99 * 999) =
  // 989.
  auto pct = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf("sse latency over %zu events: median %.0f us, p99 %.0f us, max %.0f us\n",
              micros.size(), pct(0.5), pct(0.99), micros.back());
  Cleanup(rig);
  return 0;
}

}  // namespace

// A missing or unknown mode prints usage and exits 2.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "upload") return Upload();
  if (mode == "serve-list") return ServeList();
  if (mode == "sse-latency") return SSELatency();
  std::fprintf(stderr, "usage: %s upload|serve-list|sse-latency\n", argv[0]);
  return 2;
}

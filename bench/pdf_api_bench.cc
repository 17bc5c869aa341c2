// Measurement driver for the PDF job queue at scale (not a test). Every mode prints one line
// per figure; bench/pdf_api_bench.sh runs them and prints the ratios.
//   pdf_api_bench seed DIR N              N completed jobs in DIR/jobs
//   pdf_api_bench list-vs-read DIR RUNS   GET /jobs against plain read() of every job.json
//   pdf_api_bench startup EMPTY FULL RUNS start-up until GET /jobs answers, interleaved
//   pdf_api_bench serve DIR               prints "PORT TOKEN", serves until stdin closes
//   pdf_api_bench submit-latency DIR N    upload -> "analyzing" event over the API
// DIR is also used as HOME, so the real profile is never touched.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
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
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "pdftranslator/httpserver/server.h"
#include "pdftranslator/module.h"
#include "pdftranslator/store.h"

namespace pt = velmdoc::pdftranslator;
namespace hs = velmdoc::pdftranslator::httpserver;
namespace core = velmdoc::core;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts a copy and takes the element at size / 2, the upper middle for an even count: 4 samples
// give index 2. An empty vector gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Ends every run at once without output: the job fails, the queue moves on.
class InstantWorker final : public pt::FullPipelineWorker {
 public:
  core::Status CancelJob(const core::Context&, const std::string&) override { return {}; }
  core::Status Health(const core::Context&) override { return {}; }
  core::Status RunFull(const core::Context&, const pt::FullPipelineRequest&,
                       const pt::ProgressCallback&) override {
    return {};
  }
};

// Destruction shuts the server down first, then closes the module, ignoring the close error.
struct Api {
  std::shared_ptr<pt::Module> module;
  std::unique_ptr<hs::Server> server;

  ~Api() {
    if (server) server->Shutdown();
    if (module) core::IgnoreError(module->Close(), "the measurement is what counts");
  }
};

// setenv changes HOME for the whole process, so each call points it at the folder of the API being
// started.
std::unique_ptr<Api> StartApi(const std::string& dir) {
  ::setenv("HOME", dir.c_str(), 1);
  ::unsetenv("USERPROFILE");
  auto api = std::make_unique<Api>();
  api->module = std::make_shared<pt::Module>(
      pt::ModuleDeps{.store = pt::NewJSONStore(dir + "/jobs"),
                     .worker = std::make_shared<InstantWorker>(),
                     .credentials = []() -> core::Result<pt::EngineCredentials> {
                       return pt::EngineCredentials{"k", "http://127.0.0.1:9/v1", "m"};
                     }});
  // The module is started before a server is built on it; a failure at either step aborts.
  if (!api->module->Start(core::Context::Background())) std::abort();
  hs::ServerOptions options;
  options.data_dir = dir + "/.velmdoc";
  options.log = [](std::string_view) {};
  auto server = hs::NewServer(api->module, options);
  if (!server || !(*server)->Start()) std::abort();
  api->server = std::move(*server);
  return api;
}

std::string SmallPDF(const std::string& dir) {
  std::string path = dir + "/paper.pdf";
  std::ofstream(path) << "%PDF-1.7 bench\n";
  return path;
}

// Writes straight through a store, with no module or server: each job is created, then saved as
// completed at 100 percent with a translated output path. A failed create or save exits 1.
int Seed(const std::string& dir, int n) {
  auto store = pt::NewJSONStore(dir + "/jobs");
  pt::SubmitRequest request;
  request.SourcePath = SmallPDF(dir);
  request.OutputKinds = {"translated"};
  const auto ctx = core::Context::Background();
  for (int i = 0; i < n; ++i) {
    auto job = store->Create(ctx, request);
    if (!job) return 1;
    job->Status = pt::Status::kCompleted;
    job->Progress.Stage = "completed";
    job->Progress.Percent = 100;
    job->OutputPaths = {
        {pt::ResultKind::kTranslated, dir + "/jobs/" + job->ID() + "/translated.pdf"}};
    if (!store->Save(ctx, *job)) return 1;
  }
  return 0;
}

// Reads every job.json under root with open/read/close, as a baseline.
std::size_t ReadAllJobFiles(const std::string& root) {
  std::size_t bytes = 0;
  // A missing root counts as 0 bytes.
  DIR* d = ::opendir(root.c_str());
  if (!d) return 0;
  std::vector<char> buf(1 << 16);
  while (dirent* e = ::readdir(d)) {
    // Names starting with '.' are skipped; entries without a readable job.json fail open and are
    // skipped too.
    if (e->d_name[0] == '.') continue;
    std::string path = root + "/" + e->d_name + "/job.json";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // Reads each file in 64 KiB chunks and only counts the bytes.
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
      bytes += static_cast<std::size_t>(n);
    ::close(fd);
  }
  ::closedir(d);
  return bytes;
}

// Kept alive, and without Nagle's algorithm, as browsers send: the upload's body goes in a
// second write, which Nagle would hold until the server's delayed acknowledgement (~40 ms).
std::unique_ptr<httplib::Client> ApiClient(const hs::Server& server) {
  auto cli = std::make_unique<httplib::Client>("127.0.0.1", server.port());
  cli->set_keep_alive(true);
  cli->set_tcp_nodelay(true);
  return cli;
}

httplib::Headers Auth(const hs::Server& server) {
  return {{"Authorization", "Bearer " + server.token()}};
}

// Each run times one GET /jobs and then one full read pass; the printed figures are medians. body
// keeps the last response's size.
int ListVsRead(const std::string& dir, int runs) {
  auto api = StartApi(dir);
  auto cli = ApiClient(*api->server);
  const std::string path = std::string(hs::kRoutePrefix) + "/jobs";
  std::vector<double> api_ms, read_ms;
  std::size_t body = 0, files = 0;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    auto res = cli->Get(path, Auth(*api->server));
    api_ms.push_back(Ms(Clock::now() - t));
    // A failed request or any status other than 200 exits 1.
    if (!res || res->status != 200) return 1;
    body = res->body.size();
    t = Clock::now();
    files = ReadAllJobFiles(dir + "/jobs");
    read_ms.push_back(Ms(Clock::now() - t));
  }
  std::printf("list: GET /jobs %.2f ms (%zu bytes), plain read %.2f ms (%zu bytes), ratio %.2f\n",
              Median(api_ms), body, Median(read_ms), files, Median(api_ms) / Median(read_ms));
  return 0;
}

struct StartupTimes {
  double health_ms = 0;     // until GET /health answers
  double jobs_ms = 0;       // until GET /jobs has answered with every job
  double warm_jobs_ms = 0;  // one more GET /jobs right after: what sending the listing costs
};

// From nothing to the first answers of GET /health and then GET /jobs.
StartupTimes StartupMs(const std::string& dir) {
  // The clock starts before StartApi, so both figures include building and starting the module and
  // server.
  auto t = Clock::now();
  auto api = StartApi(dir);
  auto cli = ApiClient(*api->server);
  StartupTimes out;
  auto health = cli->Get(std::string(hs::kRoutePrefix) + "/health", Auth(*api->server));
  out.health_ms = Ms(Clock::now() - t);
  auto res = cli->Get(std::string(hs::kRoutePrefix) + "/jobs", Auth(*api->server));
  // Measured from the same start as health_ms, so it includes it.
  out.jobs_ms = Ms(Clock::now() - t);
  auto warm_at = Clock::now();
  auto warm = cli->Get(std::string(hs::kRoutePrefix) + "/jobs", Auth(*api->server));
  out.warm_jobs_ms = Ms(Clock::now() - warm_at);
  if (!health || !res || res->status != 200 || !warm) std::abort();
  return out;
}

// The empty and full folders alternate within each run, so slow drift in the machine's load
// affects both alike.
int Startup(const std::string& empty, const std::string& full, int runs) {
  std::vector<double> eh, ej, fh, fj, fw;
  for (int i = 0; i < runs; ++i) {
    StartupTimes e = StartupMs(empty);
    StartupTimes f = StartupMs(full);
    eh.push_back(e.health_ms);
    ej.push_back(e.jobs_ms);
    fh.push_back(f.health_ms);
    fj.push_back(f.jobs_ms);
    fw.push_back(f.warm_jobs_ms);
  }
  std::printf("startup until /health answers: 0 jobs %.1f ms, full %.1f ms, ratio %.2f\n",
              Median(eh), Median(fh), Median(fh) / Median(eh));
  std::printf("startup until GET /jobs answers: 0 jobs %.1f ms, full %.1f ms, ratio %.2f\n",
              Median(ej), Median(fj), Median(fj) / Median(ej));
  std::printf("  of which sending the full listing (a second GET /jobs right after): %.1f ms\n",
              Median(fw));
  return 0;
}

int Serve(const std::string& dir) {
  auto api = StartApi(dir);
  // "PORT TOKEN" on one line, flushed at once, for the script that drives the server.
  std::printf("%d %s\n", api->server->port(), api->server->token().c_str());
  std::fflush(stdout);
  std::string line;
  // Serves until stdin reaches EOF.
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// Reads the event stream; records when each job was first seen "analyzing".
class AnalyzingWatch {
 public:
  // Connects to loopback, sends a raw GET for the event stream and starts the reader thread; a
  // failed connect or send aborts.
  AnalyzingWatch(int port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
    std::string get = std::string("GET ") + hs::kRoutePrefix +
                      "/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                      "\r\n\r\n";
    if (::send(fd_, get.data(), get.size(), MSG_NOSIGNAL) < 0) std::abort();
    reader_ = std::thread([this] { Read(); });
  }
  // Shutting the socket ends the reader's recv, so join returns without waiting out the 10 s poll.
  ~AnalyzingWatch() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  // Waits up to 10 s for the id's first "analyzing" sighting; nullopt if it never comes.
  std::optional<Clock::time_point> Await(const std::string& id) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.contains(id); });
    auto it = seen_.find(id);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void Read() {
    std::string buffer;
    char buf[16384];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // Returns after 10 s of silence, on a poll error, or when recv reports EOF or an error.
      if (::poll(&p, 1, 10000) <= 0) return;
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return;
      auto now = Clock::now();
      buffer.append(buf, static_cast<std::size_t>(n));
      std::size_t pos;
      while ((pos = buffer.find("\ndata: ")) != std::string::npos) {
        std::size_t end = buffer.find('\n', pos + 7);
        if (end == std::string::npos) break;
        // Parsing without exceptions: malformed data yields a value that fails is_object and is
        // skipped.
        auto job = nlohmann::json::parse(buffer.substr(pos + 7, end - pos - 7), nullptr, false);
        buffer.erase(0, end);
        if (!job.is_object() || job.value("status", "") != "analyzing") continue;
        std::lock_guard lock(mu_);
        // try_emplace keeps the earliest sighting when a job reports "analyzing" more than once.
        seen_.try_emplace(job.value("id", ""), now);
        cv_.notify_all();
      }
    }
  }

  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> seen_;  // guarded by mu_
};

int SubmitLatency(const std::string& dir, int n) {
  auto api = StartApi(dir);
  AnalyzingWatch watch(api->server->port(), api->server->token());
  auto cli = ApiClient(*api->server);
  const std::string pdf = "%PDF-1.7 bench\n";
  httplib::MultipartFormDataItems form = {{"file", pdf, "paper.pdf", "application/pdf"},
                                          {"outputKind", "translated", "", ""}};
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    auto res = cli->Post(std::string(hs::kRoutePrefix) + "/jobs", Auth(*api->server), form);
    if (!res || res->status != 200) return 1;
    // A response without "id" gives an empty id, whose Await then times out.
    std::string id = nlohmann::json::parse(res->body).value("id", "");
    auto at = watch.Await(id);
    if (!at) return 1;
    // Runs from just before the POST to the recv that carried the event, so it covers the upload,
    // the response and the event's delivery.
    ms.push_back(Ms(*at - t));
  }
  std::printf("submit: upload -> analyzing event median %.2f ms over %d jobs\n", Median(ms), n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // Each mode needs its exact argument count; stoi throws on a count that is not a number.
  if (a.size() == 3 && a[0] == "seed") return Seed(a[1], std::stoi(a[2]));
  if (a.size() == 3 && a[0] == "list-vs-read") return ListVsRead(a[1], std::stoi(a[2]));
  if (a.size() == 4 && a[0] == "startup") return Startup(a[1], a[2], std::stoi(a[3]));
  if (a.size() == 2 && a[0] == "serve") return Serve(a[1]);
  if (a.size() == 3 && a[0] == "submit-latency") return SubmitLatency(a[1], std::stoi(a[2]));
  std::fprintf(stderr,
               "usage: pdf_api_bench seed DIR N | list-vs-read DIR RUNS | startup EMPTY FULL "
               "RUNS | serve DIR | submit-latency DIR N\n");
  return 2;
}

/*
 * Implements the translate subcommand. It parses flags, collects PDFs and reaches a running
 * instance through ApiClient, starting one and polling for up to kStartBound when none answers. It
 * then submits one job per PDF, keyed by a request id derived from the file's path, size and
 * modification time. Unless --again is given, a job listed as queued or running under the same
 * request id is reported instead of being submitted again. With --wait, Progress holds every
 * submitted or reused job, and FollowToTheEnd streams job updates into it, reconnecting a bounded
 * number of times, until every job is in a terminal state.
 */
#include "pdfcli/command.h"

#include <sys/stat.h>

#include <map>
#include <set>

#include "config/config.h"
#include "core/crypto.h"
#include "core/files.h"
#include "desktop/single_instance.h"
#include "pdfcli/client.h"
#include "pdfcli/collect.h"
#include "platform/host.h"
#include "platform/shell.h"

namespace velmdoc::pdfcli {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kUsage[] = "usage: velmdoc translate [--wait] [--again] FILE|DIR...\n";
constexpr char kInstanceId[] = "com.tollard.velmdoc";
constexpr auto kStartBound = 60s;
constexpr int kMaxReconnects = 5;

struct Flags {
  bool wait = false;
  bool again = false;
  std::vector<std::string> paths;
};

// Flags and paths may be mixed in any order; any other word beginning with "--" is rejected with
// the usage text.
std::optional<Flags> ParseFlags(const std::vector<std::string>& args, std::ostream& err) {
  Flags flags;
  for (const auto& a : args) {
    if (a == "--wait") {
      flags.wait = true;
    } else if (a == "--again") {
      flags.again = true;
    } else if (a.starts_with("--")) {
      err << "velmdoc: unknown option " << a << "\n" << kUsage;
      return std::nullopt;
    } else {
      flags.paths.push_back(a);
    }
  }
  if (flags.paths.empty()) {
    err << kUsage;
    return std::nullopt;
  }
  return flags;
}

bool Terminal(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

// Returns an empty string for a missing key, a non-string value or a non-object, so callers treat
// all three alike as absent.
std::string Text(const json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) && obj[key].is_string() ? obj[key].get<std::string>()
                                                                      : "";
}

std::optional<ApiClient> Connect() {
  auto client = ApiClient::Discover();
  if (!client) return std::nullopt;
  // A discovered address only counts once it answers the readiness check within five seconds.
  if (!client->Ready(core::Context::WithTimeout(core::Context::Background(), 5s))) {
    return std::nullopt;
  }
  return *client;
}

// Starts Velmdoc (a window with a display, browser mode without) and waits for its translator.
std::optional<ApiClient> StartInstance(std::ostream& err) {
  auto exe = platform::ExecutablePath();
  if (!exe || !platform::StartDetached({*exe})) return std::nullopt;
  err << "velmdoc: started Velmdoc; waiting for it to accept translations\n";
  core::Context bounded = core::Context::WithTimeout(core::Context::Background(), kStartBound);
  // Polls every 250 ms, and each poll is itself bounded at five seconds by Connect, so the last
  // attempt can run a little past kStartBound.
  while (!bounded.IsDone()) {
    if (auto client = Connect()) return client;
    bounded.WaitFor(250ms);
  }
  return std::nullopt;
}

// Queued or running jobs by the request id they were submitted with.
std::map<std::string, std::string> ActiveJobs(const ApiClient& client) {
  std::map<std::string, std::string> active;
  auto jobs = client.ListJobs(core::Context::WithTimeout(core::Context::Background(), 30s));
  // A failed listing yields no active jobs, so every PDF is then submitted anew.
  if (!jobs) return active;
  for (const auto& job : *jobs) {
    std::string request_id = Text(job, "clientRequestId");
    // Jobs without a request id and jobs already ended are ignored; a later active job with the
    // same request id overwrites an earlier one.
    if (!request_id.empty() && !Terminal(Text(job, "status"))) active[request_id] = Text(job, "id");
  }
  return active;
}

struct Tracked {
  std::string path;
  std::string status;
  // An empty status together with -1 marks a job that no update has reported yet.
  int percent = -1;
};

// Prints a line whenever a followed job changes; true once every one has ended.
class Progress {
 public:
  Progress(std::map<std::string, Tracked> jobs, std::ostream& out)
      : jobs_(std::move(jobs)), out_(out) {}

  bool Update(const json& job) {
    auto it = jobs_.find(Text(job, "id"));
    // Updates for jobs not being followed change nothing but still answer whether to keep
    // following.
    if (it == jobs_.end()) return !AllEnded();
    std::string status = Text(job, "status");
    // A missing or non-object progress counts as 0 percent.
    int percent = job.contains("progress") && job["progress"].is_object()
                      ? job["progress"].value("percent", 0)
                      : 0;
    Tracked& t = it->second;
    if (status != t.status || percent != t.percent) {
      t.status = status;
      t.percent = percent;
      out_ << it->first << "\t" << status << "\t" << percent << "%\t" << t.path;
      // The error message is appended only for failures; a missing or non-string message prints as
      // an empty field.
      if (status == "failed") out_ << "\t" << Text(job.value("error", json::object()), "message");
      out_ << std::endl;
    }
    return !AllEnded();
  }

  bool AllEnded() const {
    for (const auto& [id, t] : jobs_) {
      if (!Terminal(t.status)) return false;
    }
    return true;
  }

  bool AllCompleted() const {
    for (const auto& [id, t] : jobs_) {
      if (t.status != "completed") return false;
    }
    return true;
  }

 private:
  std::map<std::string, Tracked> jobs_;
  std::ostream& out_;
};

bool FollowToTheEnd(const ApiClient& client, std::map<std::string, Tracked> jobs, std::ostream& out,
                    std::ostream& err) {
  Progress progress(std::move(jobs), out);
  // Every (re)connection starts with the state of every job, so nothing is missed in between.
  for (int attempt = 0; attempt <= kMaxReconnects && !progress.AllEnded(); ++attempt) {
    auto followed = client.FollowJobs(core::Context::Background(),
                                      [&](const json& job) { return progress.Update(job); });
    if (!followed) err << "velmdoc: following jobs: " << followed.error().text() << "\n";
  }
  // Running out of attempts leaves some jobs unended and returns false, and so does any job that
  // ended failed or cancelled.
  return progress.AllEnded() && progress.AllCompleted();
}

}  // namespace

std::string RequestIDFor(const std::string& path) {
  struct stat st {};
  std::string state = path;
  // Any change to the size or to the modification time, down to the nanosecond, gives a new id, so
  // an edited file is submitted again while an unchanged one matches its queued job; if stat
  // fails, the id rests on the path alone.
  if (::stat(path.c_str(), &st) == 0) {
    state += "\n" + std::to_string(st.st_size) + "\n" + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec);
  }
  // The page recognises command-line jobs by this prefix (frontend/src/app/commandLineJobs.ts).
  // The page recognises jobs queued this way by the prefix (frontend/src/app/commandLineJobs.ts).
  return "velmdoc-translate-" + core::Sha256Hex(state).substr(0, 32);
}

int RunTranslate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto flags = ParseFlags(args, err);
  // Usage errors exit with 2, the same code as an unreachable instance; finding nothing to
  // translate exits with 1.
  if (!flags) return 2;
  Collected found = CollectPDFs(flags->paths);
  for (const auto& s : found.skipped) err << "velmdoc: skipped " << s << "\n";
  if (found.truncated) err << "velmdoc: stopped searching after " << kMaxPDFs << " PDFs\n";
  if (found.pdfs.empty()) {
    err << "velmdoc: no PDF files to translate\n";
    return 1;
  }

  std::optional<ApiClient> client = Connect();
  // An instance is started only when none answers; StartInstance gives up if the executable path
  // is unknown or the launch fails.
  if (!client) client = StartInstance(err);
  if (!client) {
    err << "velmdoc: Velmdoc is not running and could not be started. Start it with \"velmdoc\" "
           "(or \"velmdoc --serve\" on a machine without a display), then run this command "
           "again.\n";
    return 2;
  }

  // --again skips the lookup entirely, so every PDF is submitted even when an identical request is
  // already queued.
  std::map<std::string, std::string> active =
      flags->again ? std::map<std::string, std::string>() : ActiveJobs(*client);
  std::map<std::string, Tracked> submitted;
  bool failed = false;
  for (const auto& pdf : found.pdfs) {
    const std::string request_id = RequestIDFor(pdf);
    if (auto it = active.find(request_id); it != active.end()) {
      out << it->second << "\t" << pdf << "\t(already queued)" << std::endl;
      // Reused jobs join the followed set, so --wait also waits for jobs queued by an earlier run.
      submitted[it->second] = {pdf, "", -1};
      continue;
    }
    auto job = client->Submit(core::Context::WithTimeout(core::Context::Background(), 120s), pdf,
                              request_id);
    // An answer without a job id counts as a failed submission; the remaining PDFs are still
    // submitted.
    if (!job || Text(*job, "id").empty()) {
      err << "velmdoc: " << pdf << ": "
          << (job ? std::string("no job id in the answer") : job.error().text()) << "\n";
      failed = true;
      continue;
    }
    out << Text(*job, "id") << "\t" << pdf << std::endl;
    submitted[Text(*job, "id")] = {pdf, "", -1};
  }

  // A window, if there is one, comes forward to show the queue; without one there is nothing to do.
  if (auto dir = config::AppDataDir()) desktop::SingleInstance::ActivatePrimary(*dir, kInstanceId);

  // Without --wait the exit code reflects only the submissions; with it, any job that does not
  // complete also makes it 1.
  if (flags->wait && !submitted.empty()) {
    if (!FollowToTheEnd(*client, std::move(submitted), out, err)) failed = true;
  }
  return failed ? 1 : 0;
}

}  // namespace velmdoc::pdfcli

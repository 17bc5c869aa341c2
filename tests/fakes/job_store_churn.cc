// Churns a job store until killed: creates, saves, reconciles and deletes jobs on the root given
// as argv[1], copying argv[2] as the source. Writes one line per finished step to stdout
// ("ok <step>"), or "error <text>" and exits 2 when the store fails.
//
// With a third argument "--serve" it forks churn workers on request, so a test can kill many
// writers quickly: "go" on stdin forks one (answered with "pid <n>"), "reap" waits for it to end
// (answered with "reaped"); end of input exits.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/context.h"
#include "pdftranslator/store.h"

namespace {

using velmdoc::pdftranslator::Job;
using velmdoc::pdftranslator::NewJSONStore;
using velmdoc::pdftranslator::SubmitRequest;

void Say(const std::string& line) {
  std::string out = line + "\n";
  ssize_t n = ::write(STDOUT_FILENO, out.data(), out.size());
  (void)n;
}

[[noreturn]] void Die(const std::string& step, const velmdoc::core::Error& err) {
  Say("error " + step + ": " + err.text());
  std::_Exit(2);
}

[[noreturn]] void Churn(const char* root, const char* source) {
  auto store = NewJSONStore(root);
  auto ctx = velmdoc::core::Context::Background();
  SubmitRequest req;
  req.SourcePath = source;
  req.SourceLanguage = "en";
  req.TargetLanguage = "zh";
  req.OutputKinds = {"translated", "bilingual"};
  req.Engine.GlossaryText = "churn=搅动";
  // Each cycle starts with a different kind of write so that kills early in a worker's life
  // land in every operation: delete, create, save, reconcile.
  for (;;) {
    auto listed = store->List(ctx);
    if (!listed) Die("list", listed.error());
    if (listed->size() > 6) {
      if (auto deleted = store->Delete(ctx, listed->front().ID()); !deleted) {
        Die("delete", deleted.error());
      }
      Say("ok delete");
    }
    auto created = store->Create(ctx, req);
    if (!created) Die("create", created.error());
    Say("ok create");
    Job job = *created;
    job.Status = velmdoc::pdftranslator::Status::kTranslating;
    job.Progress.Stage = "translating";
    job.Progress.Percent = 40;
    job.Progress.Detail = std::string(300, 'd');
    if (auto saved = store->Save(ctx, job); !saved) Die("save", saved.error());
    Say("ok save");
    if (auto reconciled = store->ReconcileJob(ctx, job.ID()); !reconciled) {
      Die("reconcile", reconciled.error());
    }
    Say("ok reconcile");
    job.Status = velmdoc::pdftranslator::Status::kCompleted;
    job.Progress.Detail.clear();
    job.OutputPaths = {{velmdoc::pdftranslator::ResultKind::kTranslated,
                        std::string(root) + "/" + job.ID() + "/translated.pdf"}};
    if (auto saved = store->Save(ctx, job); !saved) Die("save", saved.error());
    Say("ok save");
  }
}

bool ReadCommand(std::string& line) {
  line.clear();
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

int Serve(const char* root, const char* source) {
  // A worker killed before its gate opens must not take the server down with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  pid_t worker = -1;
  std::string command;
  while (ReadCommand(command)) {
    if (command == "go") {
      // The worker waits until its pid line is out, so no step of it can come before that line.
      int gate[2];
      if (::pipe(gate) != 0) return 2;
      worker = ::fork();
      if (worker == 0) {
        ::close(gate[1]);
        char go;
        (void)!::read(gate[0], &go, 1);
        ::close(gate[0]);
        Churn(root, source);
      }
      ::close(gate[0]);
      Say("pid " + std::to_string(worker));
      (void)!::write(gate[1], "g", 1);
      ::close(gate[1]);
    } else if (command == "reap" && worker > 0) {
      int status = 0;
      ::waitpid(worker, &status, 0);
      worker = -1;
      Say("reaped");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[3]) == "--serve") return Serve(argv[1], argv[2]);
  if (argc != 3) {
    std::fprintf(stderr, "usage: job_store_churn ROOT SOURCE [--serve]\n");
    return 64;
  }
  Churn(argv[1], argv[2]);
}

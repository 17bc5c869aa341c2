/*
 * Maps job statuses to their names and back, groups statuses into running, active and terminal
 * sets, and gates every status change through one table of allowed moves. StatusName and
 * ParseStatus scan the same eight-entry table, so a name and its status always convert both ways.
 * Transition consults the table before writing, so a refused move leaves the job untouched and
 * returns an error wrapping kErrOperationNotAllowed.
 */
#include <array>
#include <utility>

#include "core/gofmt.h"
#include "pdftranslator/types.h"

namespace velmdoc::pdftranslator {

namespace {

constexpr std::array<std::pair<Status, std::string_view>, 8> kNames = {{
    {Status::kQueued, "queued"},
    {Status::kAnalyzing, "analyzing"},
    {Status::kTranslating, "translating"},
    {Status::kRendering, "rendering"},
    {Status::kCompleted, "completed"},
    {Status::kCancelling, "cancelling"},
    {Status::kCancelled, "cancelled"},
    {Status::kFailed, "failed"},
}};

// Every move the system makes. An interrupted run (closing, or found at start-up) goes back to
// the queue; progress reports move between the running stages in any direction.
bool Allowed(Status from, Status to) {
  // Staying in the same status is always allowed, so repeated reports at one stage pass.
  if (from == to) return true;
  switch (from) {
    case Status::kQueued:
      return to == Status::kAnalyzing || to == Status::kCancelling || to == Status::kFailed;
    case Status::kAnalyzing:
    case Status::kTranslating:
      return IsRunning(to) || to == Status::kCancelling || to == Status::kFailed ||
             to == Status::kQueued;
    case Status::kRendering:
      return IsRunning(to) || to == Status::kCompleted || to == Status::kCancelling ||
             to == Status::kFailed || to == Status::kQueued;
    case Status::kCancelling:
      // A cancelling job may still go back to the queue when its run is interrupted.
      return to == Status::kCancelled || to == Status::kFailed || to == Status::kQueued;
    case Status::kCancelled:
    case Status::kFailed:
      return to == Status::kQueued;
    case Status::kCompleted:
      // Completed is final: not even a requeue leaves it.
      return false;
  }
  // Reached only for a value outside the enum.
  return false;
}

}  // namespace

std::string_view StatusName(Status status) {
  for (const auto& [value, name] : kNames) {
    if (value == status) return name;
  }
  return "unknown";
}

core::Result<Status> ParseStatus(std::string_view name) {
  for (const auto& [value, known] : kNames) {
    if (name == known) return value;
  }
  // Matching is exact and case-sensitive, so "Queued" fails.
  return core::Fail(core::Errorf("pdftranslator: unknown job status %q", name));
}

bool IsRunning(Status status) {
  return status == Status::kAnalyzing || status == Status::kTranslating ||
         status == Status::kRendering;
}

bool IsActive(Status status) { return IsRunning(status) || status == Status::kCancelling; }

bool IsTerminal(Status status) {
  return status == Status::kCompleted || status == Status::kCancelled || status == Status::kFailed;
}

core::Status Transition(Job& job, Status to) {
  // For example, completed to queued is refused here and job.Status stays completed.
  if (!Allowed(job.Status, to)) {
    return core::Fail(core::Errorf("%w: cannot move %s job to %s",
                                   core::Error(kErrOperationNotAllowed), StatusName(job.Status),
                                   StatusName(to)));
  }
  job.Status = to;
  return core::Ok();
}

}  // namespace velmdoc::pdftranslator

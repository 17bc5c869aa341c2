#include <array>

#include "core/gofmt.h"
#include "pdftranslator/types.h"

namespace velmdoc::pdftranslator {

namespace {

constexpr std::array<std::string_view, 8> kAllStatuses = {
    kStatusQueued,    kStatusAnalyzing,  kStatusTranslating, kStatusRendering,
    kStatusCompleted, kStatusCancelling, kStatusCancelled,   kStatusFailed,
};

}  // namespace

core::Status ValidateStatus(std::string_view status) {
  for (std::string_view known : kAllStatuses) {
    if (status == known) return core::Ok();
  }
  return core::Fail(core::Errorf("pdftranslator: unknown job status %q", status));
}

const std::map<Status, std::set<Status>>& AllowedTransitions() {
  static const auto* const kTable = new std::map<Status, std::set<Status>>{
      {Status(kStatusQueued),
       {Status(kStatusAnalyzing), Status(kStatusCancelling), Status(kStatusFailed)}},
      {Status(kStatusAnalyzing),
       {Status(kStatusTranslating), Status(kStatusCancelling), Status(kStatusFailed)}},
      {Status(kStatusTranslating),
       {Status(kStatusRendering), Status(kStatusCancelling), Status(kStatusFailed)}},
      {Status(kStatusRendering),
       {Status(kStatusCompleted), Status(kStatusCancelling), Status(kStatusFailed)}},
      {Status(kStatusCancelling), {Status(kStatusCancelled), Status(kStatusFailed)}},
      {Status(kStatusCancelled), {Status(kStatusQueued)}},
      {Status(kStatusFailed), {Status(kStatusQueued)}},
      {Status(kStatusCompleted), {}},
  };
  return *kTable;
}

bool TransitionAllowed(std::string_view from, std::string_view to) {
  const auto& table = AllowedTransitions();
  auto it = table.find(Status(from));
  return it != table.end() && it->second.contains(Status(to));
}

core::Status Job::Validate() const { return ValidateStatus(Status); }

}  // namespace velmdoc::pdftranslator

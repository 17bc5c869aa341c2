/*
 * A stub backend that adds no files, reports an empty task list as the JSON "[]" and refuses every
 * conversion.
 */
#include "agentapi/backend.h"

namespace velmdoc::agentapi {

int NoConversionBackend::AddFiles(const std::vector<std::string>&, const std::string&) { return 0; }

core::Result<std::string> NoConversionBackend::GetTasksJSON() { return std::string("[]"); }

core::Status NoConversionBackend::StartConversion(const std::string&, bool, const std::string&) {
  return core::Fail(core::Error("conversion is not available in Velmdoc"));
}

}  // namespace velmdoc::agentapi

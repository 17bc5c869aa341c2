// "velmdoc translate [--wait] [--again] FILE|DIR...": submits one translation job per PDF to
// the running instance (starting one when none runs), prints each job's id and, with --wait,
// follows every job to its end. A PDF already queued or running is not submitted again unless
// --again is given.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace velmdoc::pdfcli {

// Exit codes: 0 all submitted (with --wait: all completed), 1 some failed, 2 no instance or a
// usage error.
int RunTranslate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The request id that marks a submission of this file in this state (path, size, time of change).
std::string RequestIDFor(const std::string& path);

}  // namespace velmdoc::pdfcli

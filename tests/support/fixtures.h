// Small fixtures shared by tests and fakes: a free loopback port and a real one-page PDF.
#pragma once

#include <string>

namespace velmdoc::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// A one-page PDF showing `label`, with a correct cross-reference table.
std::string SmallPDF(const std::string& label);

}  // namespace velmdoc::testing

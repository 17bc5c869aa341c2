// Small fixtures shared by tests and fakes: a free loopback port and a real one-page PDF.
#pragma once

#include <string>
#include <vector>

namespace velmdoc::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// This process's environment for a child that must use `home` as its profile: HOME set, and no
// USERPROFILE or display (so the application runs in browser mode).
std::vector<std::string> ServeEnvironment(const std::string& home);

// Reads `fd` up to the first newline (not included).
std::string ReadLine(int fd);

// A one-page PDF showing `label`, with a correct cross-reference table.
std::string SmallPDF(const std::string& label);

}  // namespace velmdoc::testing

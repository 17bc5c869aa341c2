// The browser ("serve") backend of the desktop framework: `velmdoc --serve [--port N]`.
// No windows; a loopback HTTP server serves the embedded front end and the bridge, protected
// by a per-launch token. Run() returns after SIGINT/SIGTERM or an allowed Quit().
#pragma once

#include <memory>
#include <string>

#include "desktop/application.h"

namespace velmdoc::desktop {

struct ServeOptions {
  int port = 0;          // 0: chosen by the system
  std::string data_dir;  // where "ui-connection.json" is written
};

std::unique_ptr<Application> NewServeApplication(ApplicationOptions options,
                                                 ServeOptions serve_options);

}  // namespace velmdoc::desktop

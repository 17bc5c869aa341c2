// The GTK window backend is a module of its own (velmdoc-gtk.so), loaded only when a window is
// wanted: browser mode, the command line and the one-shot modes never map GTK or WebKit.
#pragma once

#include <memory>
#include <string>

#include "desktop/application.h"

namespace velmdoc::desktop {

struct GtkOptions {
  // Private folder for the single-instance socket, the tray icon file and web storage.
  // Empty: no single instance and ephemeral web storage.
  std::string data_dir;
};

// What the module hands out (see desktop/gtk/gtk_application.h for the two functions).
struct GtkBackend {
  bool (*display_available)();
  std::unique_ptr<Application> (*create)(ApplicationOptions options, GtkOptions gtk);
};

// The module's file name and the exported function that returns its GtkBackend.
inline constexpr char kGtkModuleName[] = "velmdoc-gtk.so";
inline constexpr char kGtkBackendSymbol[] = "velmdoc_gtk_backend";
using GtkBackendEntry = const GtkBackend* (*)();

// True when the environment names a display (DISPLAY or WAYLAND_DISPLAY); without one the
// module is not worth loading.
bool DisplayNamed();

// Loads the module from the executable's folder, else from the private library folder of an
// installation; nullptr (logged) when it is missing or does not load.
const GtkBackend* LoadGtkBackend();

}  // namespace velmdoc::desktop

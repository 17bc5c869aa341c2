// The one symbol the velmdoc-gtk.so module exports to the executable that loads it.
#include "desktop/gtk/gtk_application.h"
#include "desktop/gtk_backend.h"

extern "C" __attribute__((visibility("default"))) const velmdoc::desktop::GtkBackend*
velmdoc_gtk_backend() {
  static const velmdoc::desktop::GtkBackend backend{&velmdoc::desktop::GtkDisplayAvailable,
                                                    &velmdoc::desktop::NewGtkApplication};
  return &backend;
}

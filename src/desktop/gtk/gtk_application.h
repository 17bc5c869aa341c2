// The desktop backend: GTK 3 windows with WebKitGTK pages, an Ayatana AppIndicator tray, native
// dialogs and single-instance activation over a Unix socket in the data directory.
//
// Pages load from "velmdoc://app/<path>", served from the embedded front end (the folder holding
// index.html is the web root). Page-side protocol, one message handler named "velmdoc":
//
//   Call a bound method (every call gets exactly one reply, unknown methods included):
//     window.webkit.messageHandlers.velmdoc.postMessage({id, method: "GetConfig", args: [...]})
//     or {id, methodId: <32-bit FNV-1a of "App.GetConfig">, args: [...]}
//     `id` is the page's own number or string. The native side answers by running
//     window.__velmdocBridge.reply(id, answer)
//     where `answer` is an object: {result: <json or null>} on success, else
//     {error: {code, message}} (bridge/error_body.h: codes "unknown_method", "invalid_request",
//     or the code of the method's error kind; the message is its text).
//   Emit an event to native listeners (main window and windows that allow page events only):
//     window.webkit.messageHandlers.velmdoc.postMessage({event: "splash:retry", data: <json>})
//   Receive a native event: the native side runs
//     window.__velmdocBridge.dispatch(name, data)
//
// The page defines window.__velmdocBridge = {reply, dispatch} before it calls anything; replies
// and events that arrive while it is missing are dropped.
#pragma once

#include <memory>
#include <string>

#include "desktop/application.h"
#include "desktop/gtk_backend.h"

namespace velmdoc::desktop {

// True when GTK can open a display (DISPLAY or WAYLAND_DISPLAY usable). Initialises GTK on the
// calling thread, which must then be the main thread.
bool GtkDisplayAvailable();

// Must be called on the thread that will call Run(). Returns nullptr without a display.
// When another instance with the same single_instance_id runs, it is activated instead and the
// returned application is inert: its windows and tray do nothing and Run() returns at once.
std::unique_ptr<Application> NewGtkApplication(ApplicationOptions options, GtkOptions gtk);

}  // namespace velmdoc::desktop

// WebKit set up for a small document viewer: our own pages only, no media, no GPU, and memory
// given back early.
#pragma once

typedef struct _WebKitSettings WebKitSettings;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace velmdoc::desktop::gtk {

// A web context for `data` with the memory-pressure limits of the web processes it starts;
// the network process's limits are set on first use, before it starts.
WebKitWebContext* NewLeanWebContext(WebKitWebsiteDataManager* data);

// View settings with every feature the front end does not use turned off (caller owns them).
WebKitSettings* NewLeanSettings();

}  // namespace velmdoc::desktop::gtk

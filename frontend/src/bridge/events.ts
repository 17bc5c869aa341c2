// The events that cross the bridge by name. Payloads arrive as the native side sent them and are
// checked by each handler.

// Native events the page follows.
export type NativeEvent =
  | 'pdfmathtranslate:job-update'
  | 'velmdoc:resources-ready'
  | 'velmdoc:resource-progress'
  | 'velmdoc:agent-progress'
  | 'velmdoc:auth-changed'
  | 'velmdoc:agent-runtime-changed'
  // One command-line agent turn's events, by turn ID.
  | `velmdoc:cli-agent-event:${string}`;

// Events the page sends to native handlers (the splash page's buttons when a call is refused).
export type PageEvent = 'splash:retry' | 'splash:enter';

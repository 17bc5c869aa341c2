// The page's one bridge, its transport chosen once at load: the desktop webview when WebKit's
// message handler is there (or the page is not served over HTTP), serve mode otherwise.
import { createBridge, type Bridge, type Call, type Handler } from './client';
import { createHttpTransport } from './http';
import type { Transport } from './types';
import { createWebviewTransport, webviewHandler, type WebviewHost } from './webview';

export { methodId, fnv1a32 } from './fnv';
export { BridgeError, TransportError, errorCode, errorText } from './errors';
export type { Bridge, Call, Handler };
export type { AppInfo, Config, MethodName } from './methods';
export type { NativeEvent, PageEvent } from './events';

// True inside the application's own window (the desktop webview), false in a browser tab.
export function isDesktopWindow(win: Window & WebviewHost): boolean {
  const overHttp = win.location.protocol === 'http:' || win.location.protocol === 'https:';
  return webviewHandler(win) !== undefined || !overHttp;
}

export function chooseTransport(win: Window & WebviewHost): Transport {
  if (isDesktopWindow(win)) return createWebviewTransport(win);
  return createHttpTransport({
    fetch: (input, init) => win.fetch(input, init),
    openEvents: (url) => new EventSource(url, { withCredentials: true }),
  });
}

export const bridge: Bridge = createBridge(chooseTransport(window as Window & WebviewHost));
export const inDesktopWindow = isDesktopWindow(window as Window & WebviewHost);

export const call = bridge.call;
export const callById = bridge.callById;
export const on = bridge.on;
export const emit = bridge.emit;

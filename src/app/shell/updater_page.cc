/*
 * Produces the updater page's HTML for a locale. It takes the catalogue's page, or, when that is
 * empty, the built-in Chinese page with its text table and static headings replaced by the
 * locale's texts. The host script is inserted before the first "</head>", or put first when there
 * is none. The script exposes send and ready to the page. It posts through the WebKit handler when
 * one exists, and otherwise uses same-origin HTTP plus an event stream. It passes on only
 * update-progress events whose data is an object.
 */
#include "app/shell/updater_page.h"

#include <nlohmann/json.hpp>

#include "i18n/i18n.h"

namespace velmdoc::app {
namespace {

// Speaks the page's contract (window.velmdocUpdater, "velmdoc-updater" events) over whichever
// bridge carries this page: WebKit's message handler in a window, or HTTP in a browser, whose
// launch cookie authorises the same-origin requests.
constexpr std::string_view kHostScript = R"(<script>
(function () {
  'use strict';
  var handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.velmdoc;
  function deliver(name, data) {
    if (name !== 'velmdoc:update-progress' || !data || typeof data !== 'object') return;
    window.dispatchEvent(new CustomEvent('velmdoc-updater', { detail: data }));
  }
  function emit(name, data) {
    if (handler) { handler.postMessage({ event: name, data: data }); return Promise.resolve(); }
    return fetch('/bridge/emit', {
      method: 'POST', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: name, data: data })
    }).catch(function () {});
  }
  var connected = Promise.resolve();
  if (handler) {
    window.__velmdocBridge = { reply: function () {}, dispatch: deliver };
  } else {
    connected = new Promise(function (resolve) {
      var stream = new EventSource('/bridge/events');
      stream.addEventListener('open', function () { resolve(); });
      stream.addEventListener('velmdoc:update-progress', function (e) {
        try { deliver('velmdoc:update-progress', JSON.parse(e.data)); } catch (err) {}
      });
    });
  }
  window.velmdocUpdater = {
    send: function (action) {
      var sent = emit('updater:action', { action: String(action) });
      // A browser tab has no window for the updater to close; one the app opened closes itself.
      if (!handler && (action === 'later' || action === 'skip')) {
        sent.then(function () { window.close(); });
      }
    },
    // The state is asked for once events can arrive.
    ready: function () { connected.then(function () { emit('updater:ready', null); }); }
  };
})();
</script>
)";

// Keys of the page's text table.
constexpr const char* kTextKeys[] = {
    "checking",       "checkingDesc",    "available",  "noUpdate",      "noUpdateDesc",
    "downloading",    "downloadingDesc", "verifying",  "verifyingDesc", "installing",
    "installingDesc", "ready",           "readyDesc",  "cancelled",     "cancelledDesc",
    "error",          "errorDefault",    "notesEmpty", "versionPrefix", "skipVersion",
    "remindLater",    "close",           "cancel",     "install",       "restart",
    "retry"};

// Only the first occurrence is replaced. When from is absent, the text comes back unchanged.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The compiled Chinese page's layout with the locale's catalogue texts in its text table.
std::string BuiltInPage(std::string_view locale) {
  // When either the "var TEXT = {" marker or the following "};" is missing, the Chinese page is
  // returned unchanged.
  std::string page(i18n::UpdaterHTML("zh-CN"));
  const auto begin = page.find("var TEXT = {");
  const auto end = begin == std::string::npos ? begin : page.find("};", begin);
  if (end == std::string::npos) return page;
  nlohmann::json texts = nlohmann::json::object();
  // Each key is looked up as "updater." plus the key. dump() emits a JSON object literal that the
  // page's script reads as-is.
  for (const char* key : kTextKeys) texts[key] = i18n::T(locale, std::string("updater.") + key);
  // The span from the marker through "};" is replaced; for example, a begin of 100 and a "};" at
  // 400 replace 302 characters.
  page.replace(begin, end + 2 - begin, "var TEXT = " + texts.dump() + ";");
  const std::string title = i18n::T(locale, "updater.title");
  page = Replace(std::move(page), "<title>Velmdoc 更新</title>", "<title>" + title + "</title>");
  // The heading and description are emptied so that only the script's texts from the table show.
  // The page's lang attribute then becomes "en".
  page = Replace(std::move(page), "<h1 id=\"title\">正在检查更新…</h1>", "<h1 id=\"title\"></h1>");
  page = Replace(std::move(page), "<p id=\"desc\" class=\"desc\">正在查找 Velmdoc 的新版本。</p>",
                 "<p id=\"desc\" class=\"desc\"></p>");
  return Replace(std::move(page), "<html lang=\"zh-CN\">", "<html lang=\"en\">");
}

}  // namespace

std::string UpdaterPage(std::string_view locale) {
  std::string page(i18n::UpdaterHTML(locale));
  // An empty catalogue page means the locale has none, so the built-in page stands in.
  if (page.empty()) page = BuiltInPage(locale);
  const auto head_end = page.find("</head>");
  // Without a "</head>", the script is put before the whole page so it still runs before the
  // page's own script.
  if (head_end == std::string::npos) return std::string(kHostScript) + page;
  page.insert(head_end, kHostScript);
  return page;
}

}  // namespace velmdoc::app

// The GTK desktop backend: pure helpers without a display, and a smoke test of real WebKitGTK
// windows when DISPLAY is set (run under Xvfb).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "bridge/events.h"
#include "bridge/fnv.h"
#include "bridge/registry.h"
#include "core/signal.h"
#include "desktop/content_type.h"
#include "desktop/gtk/assets.h"
#include "desktop/gtk/gtk_application.h"
#include "desktop/gtk/gtk_dialogs.h"
#include "desktop/gtk/page_protocol.h"
#include "desktop/single_instance.h"
#include "support/temp_dir.h"

// GTK, WebKit and their libraries keep process-lifetime allocations that are never freed.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer reads this string for its suppressions. Each line names a library whose
  // allocations are not reported as leaks.
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libharfbuzz.so\nleak:libX11.so\nleak:libdbus-1.so\nleak:libayatana\n"
         "leak:libgdk_pixbuf\nleak:libepoxy\nleak:libatk\n";
}

namespace velmdoc::desktop::gtk {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// ---------------------------------------------------------------------------------------------
// Page protocol

TEST(GtkPageProtocol, ParsesCallsEventsAndRejectsTheRest) {
  struct Case {
    const char* text;
    PageMessage::Kind kind;
    json request;  // for calls
    const char* event;
  };
  // A call's request for the bridge holds method and args, with methodId passed on under the key
  // id. The page's own id, number or string, stays out of the request as call_id, and an array id
  // makes the message invalid. An event needs a non-empty string name.
  const Case cases[] = {
      {R"({"id":7,"method":"GetConfig","args":[1]})", PageMessage::Kind::kCall,
       json{{"method", "GetConfig"}, {"args", {1}}}, ""},
      {R"({"id":"a","methodId":123,"args":[]})", PageMessage::Kind::kCall,
       json{{"id", 123}, {"args", json::array()}}, ""},
      // A call without a method still reaches the bridge, which answers "invalid request".
      {R"({"id":1})", PageMessage::Kind::kCall, json::object(), ""},
      {R"({"event":"splash:retry","data":{"x":1}})", PageMessage::Kind::kEvent, nullptr,
       "splash:retry"},
      {R"({"event":""})", PageMessage::Kind::kInvalid, nullptr, ""},
      {R"({"event":5})", PageMessage::Kind::kInvalid, nullptr, ""},
      {R"({"id":[1],"method":"X"})", PageMessage::Kind::kInvalid, nullptr, ""},
      {R"([1,2])", PageMessage::Kind::kInvalid, nullptr, ""},
      {R"(not json)", PageMessage::Kind::kInvalid, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PageMessage m = ParsePageMessage(c.text);
    EXPECT_EQ(m.kind, c.kind);
    if (c.kind == PageMessage::Kind::kCall) {
      EXPECT_EQ(m.request, c.request);
    }
    if (c.kind == PageMessage::Kind::kEvent) {
      EXPECT_EQ(m.event, c.event);
    }
  }
  // Event data passes through unchanged, whatever its JSON type.
  EXPECT_EQ(ParsePageMessage(R"({"event":"e","data":[1]})").data, json::array({1}));
  EXPECT_EQ(ParsePageMessage(R"({"id":"x","method":"M"})").call_id, "x");
}

TEST(GtkPageProtocol, ScriptsCarryOnlyAsciiJson) {
  // U+2028 and quotes must not break out of the script.
  std::string reply = ReplyScript(7, "{\"result\":\"a\xE2\x80\xA8\\\"b\"}");
  EXPECT_EQ(
      reply,
      "window.__velmdocBridge&&window.__velmdocBridge.reply(7,{\"result\":\"a\\u2028\\\"b\"});");
  // A reply that is not JSON is replaced by an internal error object, so the page still gets an
  // answer for its id.
  EXPECT_EQ(ReplyScript("k", "garbage"),
            "window.__velmdocBridge&&window.__velmdocBridge.reply(\"k\",{\"error\":{\"code\":"
            "\"internal\",\"message\":\"invalid response\"}});");
  // The event name is written as a JSON string, so its quote is escaped.
  EXPECT_EQ(DispatchScript("velmdoc:x\"y", json{{"ready", true}}),
            "window.__velmdocBridge&&window.__velmdocBridge.dispatch(\"velmdoc:x\\\"y\","
            "{\"ready\":true});");
}

// ---------------------------------------------------------------------------------------------
// Assets

TEST(GtkAssets, MapsRequestPathsUnderTheWebRoot) {
  // Query and fragment are cut, dot and empty segments are dropped, and an empty path or trailing
  // slash gets index.html. Escapes are decoded. Any .., literal or escaped, as well as NUL, a bad
  // escape or a backslash, yields nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/splash.html", "splash.html"},
      {"/splash.html?token=1#x", "splash.html"},
      {"/assets/app.js", "assets/app.js"},
      {"/docs/", "docs/index.html"},
      {"/./a//b.css", "a/b.css"},
      {"/%E4%B8%AD.png", "\xE4\xB8\xAD.png"},
      {"/../secret", std::nullopt},
      {"/a/%2e%2e/%2e%2e/x", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/a%zz", std::nullopt},
      {"/a\\..\\b", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(AssetPathFor(in), want);
  }
}

TEST(GtkAssets, ServesFoundFilesWithTheirTypes) {
  AssetLookup lookup = [](std::string_view p) -> std::optional<std::string_view> {
    // std::less<> lets find take the string_view directly without building a string.
    static const std::map<std::string, std::string, std::less<>> kFiles{
        {"index.html", "<p>main</p>"}, {"assets/app.JS", "x()"}, {"font.woff2", "w"}};
    auto it = kFiles.find(p);
    if (it == kFiles.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  // Serving maps the path first and then looks it up. A path the mapper refuses is 400, and a
  // mapped path with no file is 404.
  AssetResponse index = ServeAsset(lookup, "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(index.body, "<p>main</p>");
  // The type follows the extension regardless of case, so .JS is served as JavaScript.
  EXPECT_EQ(ServeAsset(lookup, "/assets/app.JS").content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(ServeAsset(lookup, "/font.woff2").content_type, "font/woff2");
  EXPECT_EQ(ServeAsset(lookup, "/missing.html").status, 404);
  EXPECT_EQ(ServeAsset(lookup, "/../index.html").status, 400);
  // A dot in a directory name is not an extension, so a file without one gets
  // application/octet-stream.
  EXPECT_EQ(desktop::ContentTypeFor("dir.v2/file"), "application/octet-stream");
  // PageURL places the path under the velmdoc scheme with host app.
  EXPECT_EQ(PageURL("/splash.html"), "velmdoc://app/splash.html");
  EXPECT_EQ(PageURL("/"), "velmdoc://app/");
}

TEST(GtkDialogFilters, PatternsBecomeCaseInsensitiveGlobs) {
  // Patterns are split on semicolons and trimmed, and empty ones are dropped. Each letter becomes
  // a bracket pair of both cases, while digits and symbols stay, as in *.7z.
  EXPECT_EQ(CaseInsensitiveGlobs("*.doc;*.docx"),
            (std::vector<std::string>{"*.[dD][oO][cC]", "*.[dD][oO][cC][xX]"}));
  EXPECT_EQ(CaseInsensitiveGlobs(" *.md ; ;*.7z"),
            (std::vector<std::string>{"*.[mM][dD]", "*.7[zZ]"}));
  EXPECT_TRUE(CaseInsensitiveGlobs("").empty());
}

// ---------------------------------------------------------------------------------------------
// Single instance

class GtkSingleInstance : public ::testing::Test {
 protected:
  // Each test gets a fresh directory, so one test's socket cannot be found by another.
  velmdoc::testing::TempDir dir_;
};

TEST_F(GtkSingleInstance, SecondAcquireActivatesThePrimary) {
  core::OneShot activated;
  // The first Acquire in an empty directory becomes primary and listens on a Unix socket there.
  auto first = SingleInstance::Acquire(dir_.path(), "com.example.app", [&] { activated.Set(); });
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE((*first)->primary());
  struct stat st {};
  // lstat checks the socket file itself. Its mode must be owner read and write only.
  ASSERT_EQ(lstat((*first)->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second Acquire with the same id reaches the primary, which runs its activation callback. The
  // secondary needs no callback of its own.
  auto second = SingleInstance::Acquire(dir_.path(), "com.example.app", nullptr);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE((*second)->primary());
  EXPECT_TRUE(activated.WaitFor(seconds(10)));

  // Once the primary is gone, the next launch becomes primary itself.
  first->reset();
  // Destroying the first instance released its socket, so the third Acquire finds no listener and
  // takes over.
  auto third = SingleInstance::Acquire(dir_.path(), "com.example.app", nullptr);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_TRUE((*third)->primary());
}

TEST_F(GtkSingleInstance, ActivatePrimaryReachesOnlyARunningPrimary) {
  // With no primary yet, there is nothing to connect to, so ActivatePrimary returns false.
  EXPECT_FALSE(SingleInstance::ActivatePrimary(dir_.path(), "com.example.app"));
  core::OneShot activated;
  auto first = SingleInstance::Acquire(dir_.path(), "com.example.app", [&] { activated.Set(); });
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(SingleInstance::ActivatePrimary(dir_.path(), "com.example.app"));
  EXPECT_TRUE(activated.WaitFor(seconds(10)));
  first->reset();
  // Once the primary is destroyed its socket no longer answers, and activation fails again.
  EXPECT_FALSE(SingleInstance::ActivatePrimary(dir_.path(), "com.example.app"));
}

TEST_F(GtkSingleInstance, StaleSocketFromACrashIsReplaced) {
  // A socket file with nobody listening, as a killed instance leaves it.
  std::string path = dir_.Join("instance-com.example.app.sock");
  // Binds and closes without listen, which leaves a socket file that refuses connections.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf truncates to the size of sun_path and always ends with NUL.
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  close(fd);

  core::OneShot activated;
  // Acquire must recognise the dead socket and become primary on a fresh one.
  auto first = SingleInstance::Acquire(dir_.path(), "com.example.app", [&] { activated.Set(); });
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE((*first)->primary());
  // The replacement socket is live, so a later launch reaches the new primary.
  auto second = SingleInstance::Acquire(dir_.path(), "com.example.app", nullptr);
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)->primary());
  EXPECT_TRUE(activated.WaitFor(seconds(10)));
}

TEST_F(GtkSingleInstance, SilentClientDoesNotActivate) {
  std::mutex mu;
  // The listener runs the callback on its own thread, so the counter is guarded by mu.
  int activations = 0;
  core::OneShot activated;
  auto first = SingleInstance::Acquire(dir_.path(), "id", [&] {
    {
      std::lock_guard lock(mu);
      ++activations;
    }
    activated.Set();
  });
  ASSERT_TRUE(first);
  // A raw client that sends a line the listener does not act on.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", (*first)->socket_path().c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(write(fd, "hello\n", 6), 6);
  // Half-closing the write side lets the listener see end of input. The read below then shows
  // whether it closed its side.
  shutdown(fd, SHUT_WR);
  char b;
  EXPECT_EQ(read(fd, &b, 1), 0);  // the listener dropped the connection
  close(fd);
  // The listener serves connections in order: once the real activation has arrived, the
  // silent client has been handled, and it did not count.
  auto second = SingleInstance::Acquire(dir_.path(), "id", nullptr);
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)->primary());
  // Waits for the second launch's activation before the counter is read.
  ASSERT_TRUE(activated.WaitFor(seconds(10)));
  std::lock_guard lock(mu);
  // Exactly one activation: the second launch's, not the silent client's.
  EXPECT_EQ(activations, 1);
}

// ---------------------------------------------------------------------------------------------
// Real windows (Xvfb)

constexpr auto kDeadline = seconds(60);

// Builds a menu entry. Roles such as kAbout, kSeparator and kQuit need no label or handler, so
// those default to empty.
MenuItem Item(MenuItem::Role role, std::string label = "", std::function<void()> fn = nullptr,
              std::vector<MenuItem> children = {}) {
  MenuItem item;
  item.role = role;
  item.label = std::move(label);
  item.on_click = std::move(fn);
  item.children = std::move(children);
  return item;
}

// The page side of the bridge as the front end implements it, plus test hooks: on load it calls
// Test.Add(2, 3) and reports the answer as "test:result"; every native event is echoed back as
// "test:echo".
constexpr std::string_view kIndexPage = R"(<!doctype html><html><body><script>
const post = (m) => window.webkit.messageHandlers.velmdoc.postMessage(m);
const pending = new Map();
let next = 1;
window.__velmdocBridge = {
  reply(id, answer) { const r = pending.get(id); pending.delete(id); if (r) r(answer); },
  dispatch(name, data) { post({event: 'test:echo', data: {name, data}}); },
};
function call(method, args) {
  return new Promise((resolve) => { const id = next++; pending.set(id, resolve); post({id, method, args}); });
}
call('Test.Add', [2, 3]).then(async (a) => {
  const unknown = await call('Nope', []);
  post({event: 'test:result', data: {add: a, unknown}});
});
</script></body></html>)";

// A window that may not emit events: its event must be dropped. It then calls Test.Mark so the
// test knows the page ran.
constexpr std::string_view kOtherPage = R"(<!doctype html><html><body><script>
window.webkit.messageHandlers.velmdoc.postMessage({event: 'test:result', data: 'from-other'});
window.webkit.messageHandlers.velmdoc.postMessage({id: 1, method: 'Test.Mark', args: []});
</script></body></html>)";

// The asset lookup for the smoke tests: / maps to index.html and /other.html to other.html, and
// anything else is not found.
std::optional<std::string_view> TestAssets(std::string_view path) {
  if (path == "index.html") return kIndexPage;
  if (path == "other.html") return kOtherPage;
  return std::nullopt;
}

// Collects page events by name.
class EventLog {
 public:
  void Add(const std::string& name, const json& data) {
    std::lock_guard lock(mu_);
    // Notifying under the lock means a waiter checking its predicate cannot miss the new event.
    events_[name].push_back(data);
    cv_.notify_all();
  }
  // The n-th event (0-based) with `name`, waiting up to the deadline.
  std::optional<json> Wait(const std::string& name, size_t n = 0) {
    std::unique_lock lock(mu_);
    // operator[] creates an empty list for an unseen name, so waiting on it simply waits. The
    // result is nullopt after kDeadline.
    if (!cv_.wait_for(lock, kDeadline, [&] { return events_[name].size() > n; })) {
      return std::nullopt;
    }
    // Returns a copy, since later Adds may reallocate the vector.
    return events_[name][n];
  }
  size_t Count(const std::string& name) {
    std::lock_guard lock(mu_);
    return events_[name].size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<json>> events_;
};

class GtkSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    // WebKitGTK needs a display, so without one the fixture skips every test instead of failing.
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
      GTEST_SKIP() << "no display: run under xvfb-run";
    }
    // No accessibility bus and no session bus: nothing outside the test is started or reached.
    static velmdoc::testing::ScopedEnv no_at_bridge("NO_AT_BRIDGE", "1");
    ASSERT_TRUE(GtkDisplayAvailable());
    // The pages call Test.Add and Test.Mark. Binding them here makes them known to the bridge
    // before any window loads.
    registry_.Bind("Test", "Add", [](int a, int b) { return a + b; });
    // Mark only sets marked_, which tells the driver that the hidden window's script ran.
    registry_.Bind("Test", "Mark", [this] { marked_.Set(); });
  }

  // Each test starts from these shared options and adds its own startup, quit and instance
  // settings.
  ApplicationOptions Options() {
    ApplicationOptions o;
    o.name = "Velmdoc";
    o.description = "test";
    o.assets = TestAssets;
    o.registry = &registry_;
    o.events = &events_;
    return o;
  }

  // Ends a stuck run so a failing test cannot hang: the loop is quit after the deadline.
  static guint Watchdog() {
    // Ninety seconds is longer than the 60-second kDeadline, so the driver's own waits time out
    // and report first. The watchdog only acts when the loop itself is stuck.
    return g_timeout_add_seconds(
        90,
        [](gpointer) -> gboolean {
          ADD_FAILURE() << "watchdog ended the loop";
          // Quitting the main loop lets Run return, so the test can finish and report its failure.
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }

  velmdoc::testing::TempHome home_;
  // Members are initialised in declaration order, so home_ exists here. The bus address points at
  // a path in the temporary home that was never created, so no D-Bus service is reached.
  velmdoc::testing::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_.Join("no-bus")};
  bridge::Registry registry_;
  bridge::Events events_;
  EventLog log_;
  core::OneShot marked_;
};

// Ends the run when a driver thread stops early on a failed assertion.
class EndRunOnExit {
 public:
  // Keeps a copy of the run's context, so the destructor can tell whether the run has already
  // ended.
  EndRunOnExit(Application& app, core::Context ctx) : app_(app), ctx_(std::move(ctx)) {}
  ~EndRunOnExit() {
    // The quit is dispatched onto the loop only while the run is still going, so an ASSERT that
    // returns from the driver early cannot leave Run waiting.
    if (!ctx_.IsDone()) app_.Dispatch([] { gtk_main_quit(); });
  }

 private:
  Application& app_;
  core::Context ctx_;
};

TEST_F(GtkSmoke, PageCallsEventsClosingHookAndLastWindowEndsRun) {
  ApplicationOptions opts = Options();
  std::thread driver;
  std::shared_ptr<Window> main_window;
  std::shared_ptr<Window> other_window;
  // Starts true, so the first close is refused by the closing hook.
  std::atomic<bool> cancel_close{true};
  core::OneShot close_asked;
  std::atomic<int> shutdowns{0};
  // The startup lambda and the driver refer to this by reference, so it must be filled by
  // NewGtkApplication before Run calls on_startup.
  std::unique_ptr<Application> app;

  opts.on_startup = [&](const core::Context& ctx) {
    // The driver does all the waiting on its own thread, which leaves the loop free to deliver
    // page messages. ctx is copied in because the startup argument is only a reference.
    driver = std::thread([&, ctx] {
      EndRunOnExit guard(*app, ctx);
      // Page -> native call -> page, reported back as a page event.
      auto result = log_.Wait("test:result");
      ASSERT_TRUE(result) << "no result from the page";
      // The page posts the whole reply object, so a result arrives wrapped as result: 5.
      EXPECT_EQ((*result)["add"], (json{{"result", 5}}));
      // An unbound method still gets an answer, an error object, so the page's promise resolves
      // and the page can report.
      EXPECT_EQ((*result)["unknown"],
                (json{{"error", {{"code", "unknown_method"}, {"message", "unknown method"}}}}));

      // Native -> page events reach the page.
      events_.Emit("velmdoc:ping", json{{"n", 1}});
      // The page's dispatch hook echoes each native event back as test:echo.
      auto echo = log_.Wait("test:echo");
      ASSERT_TRUE(echo);
      EXPECT_EQ(*echo, (json{{"name", "velmdoc:ping"}, {"data", {{"n", 1}}}}));

      // The other window's page ran; closing it (no hook) leaves the main window running.
      ASSERT_TRUE(marked_.WaitFor(kDeadline));
      // The other window has no closing hook, so Close removes it, while the main window keeps the
      // run going.
      other_window->Close();

      // A cancelled close keeps the window and its page alive.
      main_window->Close();
      // The hook returned true, which keeps the window, and the run is still live.
      ASSERT_TRUE(close_asked.WaitFor(kDeadline));
      EXPECT_FALSE(ctx.IsDone());
      events_.Emit("velmdoc:ping", json{{"n", 2}});
      // The second echo, at index 1, shows that the page still runs after the refused close.
      auto echo2 = log_.Wait("test:echo", 1);
      ASSERT_TRUE(echo2) << "page gone after a cancelled close";
      EXPECT_EQ((*echo2)["data"], (json{{"n", 2}}));
      EXPECT_TRUE(main_window->IsVisible());

      // Allowed close of the last window ends the run.
      cancel_close = false;
      // The hook now returns false, so the close goes ahead, and as the last window it ends the
      // run.
      main_window->Close();
      EXPECT_TRUE(ctx.WaitFor(kDeadline)) << "the run did not end after the last window closed";
    });
  };
  opts.on_shutdown = [&] { ++shutdowns; };
  opts.should_quit = [] { return false; };  // closing the last window must not consult it

  app = NewGtkApplication(std::move(opts), GtkOptions{home_.Join("data")});
  ASSERT_NE(app, nullptr);
  // Page events are handled by name; these two feed the EventLog the driver waits on.
  app->OnPageEvent("test:result", [&](const json& d) { log_.Add("test:result", d); });
  app->OnPageEvent("test:echo", [&](const json& d) { log_.Add("test:echo", d); });

  WindowOptions main_opts;
  main_opts.name = "main";
  main_opts.title = "Velmdoc";
  main_opts.width = 400;
  main_opts.height = 300;
  main_opts.min_width = 300;
  main_opts.min_height = 200;
  main_opts.url = "/";
  main_opts.frameless = true;
  main_window = app->NewWindow(main_opts);
  // Returning true from the closing hook cancels the close. close_asked lets the driver know the
  // hook ran.
  main_window->OnClosing([&] {
    close_asked.Set();
    return cancel_close.load();
  });
  WindowOptions other_opts;
  other_opts.name = "other";
  other_opts.url = "/other.html";
  // The hidden window's page still loads and runs, as its Test.Mark call shows.
  other_opts.hidden = true;
  other_window = app->NewWindow(other_opts);
  using Role = MenuItem::Role;
  app->SetMenu({Item(Role::kSubmenu, "Velmdoc", nullptr,
                     {Item(Role::kAbout), Item(Role::kSeparator), Item(Role::kQuit)}),
                Item(Role::kEditMenu)});
  // No session bus here: the tray is unavailable and the application goes on.
  auto tray = app->NewTray();
  // These tray calls must not fail, even though there is no bus for the tray.
  tray->SetTooltip("Velmdoc");
  tray->SetMenu({Item(Role::kNormal, "显示主窗口", [] {}), Item(Role::kQuit, "退出")});

  // The watchdog is armed just before Run and removed right after, so it cannot fire during a
  // later test.
  guint watchdog = Watchdog();
  auto status = app->Run();
  g_source_remove(watchdog);
  // Joined only after Run returns, since the driver's last wait needs the run to end.
  driver.join();
  EXPECT_TRUE(status.has_value());
  // on_shutdown runs once, when the run ends.
  EXPECT_EQ(shutdowns.load(), 1);
  // The allowed close left the main window hidden.
  EXPECT_FALSE(main_window->IsVisible());
  // The event of the window without page events was dropped.
  EXPECT_EQ(log_.Count("test:result"), 1u);
}

TEST_F(GtkSmoke, QuitAsksShouldQuitAndQuestionsWaitOnWorkers) {
  ApplicationOptions opts = Options();
  std::atomic<int> asked{0};
  std::atomic<bool> allow{false};
  opts.should_quit = [&] {
    ++asked;
    return allow.load();
  };
  std::thread driver;
  std::unique_ptr<Application> app;
  std::vector<Answer> answers;

  // Answers every question dialog as it appears, in the order of `responses`.
  static std::vector<gint> responses;
  // Static because the emission hook is a capture-less lambda passed as a C function. The third
  // answer is a dialog dismissed through its close button.
  responses = {GTK_RESPONSE_YES, GTK_RESPONSE_NO, GTK_RESPONSE_DELETE_EVENT};
  // The hook sees every widget's map signal, which is why it filters for message dialogs.
  guint map_signal = g_signal_lookup("map", GTK_TYPE_WIDGET);
  gulong hook = g_signal_add_emission_hook(
      map_signal, 0,
      [](GSignalInvocationHint*, guint, const GValue* values, gpointer) -> gboolean {
        // values[0] holds the widget that emitted map.
        GObject* obj = G_OBJECT(g_value_get_object(&values[0]));
        if (GTK_IS_MESSAGE_DIALOG(obj) && !responses.empty()) {
          // Answer after the map emission, like a user would.
          g_object_set_data(obj, "test-response", GINT_TO_POINTER(responses.front()));
          responses.erase(responses.begin());
          g_idle_add(
              [](gpointer d) -> gboolean {
                gint r = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "test-response"));
                gtk_dialog_response(GTK_DIALOG(d), r);
                g_object_unref(d);
                return G_SOURCE_REMOVE;
              },
              g_object_ref(obj));
        }
        // Returning TRUE keeps the hook installed for the dialogs that follow.
        return TRUE;
      },
      nullptr, nullptr);

  opts.on_startup = [&](const core::Context& ctx) {
    driver = std::thread([&, ctx] {
      EndRunOnExit guard(*app, ctx);
      for (int i = 0; i < 3; ++i) {
        // Question is called from the worker thread and blocks until the dialog on the loop has
        // been answered.
        answers.push_back(app->dialogs().Question({"Velmdoc", "退出？"}));
      }
      app->Quit();  // refused by should_quit
      core::OneShot after_refusal;
      // The marker runs on the loop after the refused quit has been handled, so the check below
      // sees a live run.
      app->Dispatch([&] { after_refusal.Set(); });
      ASSERT_TRUE(after_refusal.WaitFor(kDeadline));
      EXPECT_FALSE(ctx.IsDone());
      allow = true;
      // With allow now true, should_quit consents and the run ends.
      app->Quit();
      EXPECT_TRUE(ctx.WaitFor(kDeadline));
    });
  };
  app = NewGtkApplication(std::move(opts), GtkOptions{home_.Join("data")});
  ASSERT_NE(app, nullptr);
  WindowOptions w;
  w.name = "main";
  w.url = "/";
  auto window = app->NewWindow(w);

  guint watchdog = Watchdog();
  auto status = app->Run();
  g_source_remove(watchdog);
  driver.join();
  // Removed after the run, so dialogs in later tests are not answered by this hook.
  g_signal_remove_emission_hook(map_signal, hook);
  EXPECT_TRUE(status.has_value());
  // The dialog closed with DELETE_EVENT counts as No.
  EXPECT_EQ(answers, (std::vector<Answer>{Answer::kYes, Answer::kNo, Answer::kNo}));
  // should_quit was asked once for each Quit call: two in all.
  EXPECT_EQ(asked.load(), 2);
  // A dialog asked for after the end is answered as cancelled at once.
  EXPECT_EQ(app->dialogs().Question({"t", "m"}), Answer::kNo);
  // An open-file dialog after the end returns no files.
  EXPECT_TRUE(app->dialogs().OpenFiles(OpenDialogOptions{}).empty());
}

TEST_F(GtkSmoke, SecondLaunchActivatesTheFirstAndReturnsAtOnce) {
  std::string data = home_.Join("data");
  std::shared_ptr<Window> first_window;
  ApplicationOptions first_opts = Options();
  // Both instances use the same id and the same data directory, so the second launch finds the
  // first.
  first_opts.single_instance_id = "com.tollard.velmdoc.test";
  // The first instance reacts to a later launch by closing its only window, which ends its run.
  first_opts.on_second_instance = [&] { first_window->Close(); };
  auto first = NewGtkApplication(std::move(first_opts), GtkOptions{data});
  ASSERT_NE(first, nullptr);
  WindowOptions w;
  w.name = "main";
  w.url = "/";
  w.hidden = true;
  first_window = first->NewWindow(w);

  bool second_started = false;
  ApplicationOptions second_opts = Options();
  second_opts.single_instance_id = "com.tollard.velmdoc.test";
  second_opts.on_startup = [&](const core::Context&) { second_started = true; };
  // Created while the first still holds the instance, so it becomes a secondary.
  auto second = NewGtkApplication(std::move(second_opts), GtkOptions{data});
  ASSERT_NE(second, nullptr);
  auto second_window = second->NewWindow(w);
  second_window->Show();
  // Run on a secondary returns at once, without calling on_startup and without leaving its window
  // shown.
  EXPECT_TRUE(second->Run().has_value());
  EXPECT_FALSE(second_started);
  EXPECT_FALSE(second_window->IsVisible());

  // The first instance's loop handles the activation, which closes its only window.
  guint watchdog = Watchdog();
  EXPECT_TRUE(first->Run().has_value());
  g_source_remove(watchdog);
}

}  // namespace
}  // namespace velmdoc::desktop::gtk

// Runs the real executable in a window on the test's X display (Xvfb in the test command):
// splash first, then the main window; a second launch hands over and exits; with
// close_to_tray off, closing the main window ends the process.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/files.h"
#include "platform/process.h"
#include "support/temp_dir.h"

// Xlib last: its macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velmdoc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Windows can go away between listing and inspecting them; Xlib's default handler would exit.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

// The window's role ("splash", "main"); splash and main share their title and size.
std::string Role(Display* d, Window w) {
  XTextProperty prop{};
  if (!XGetTextProperty(d, w, &prop, XInternAtom(d, "WM_WINDOW_ROLE", False))) return "";
  std::string role;
  if (prop.value != nullptr) {
    role.assign(reinterpret_cast<const char*>(prop.value), prop.nitems);
    XFree(prop.value);
  }
  return role;
}

// Viewable top-level windows titled "Velmdoc", with their roles.
std::map<Window, std::string> VisibleAppWindows(Display* d) {
  XSetErrorHandler(IgnoreXErrors);
  std::map<Window, std::string> out;
  Window root = DefaultRootWindow(d), parent;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name != nullptr) {
      if (std::string(name) == "Velmdoc") out.emplace(children[i], Role(d, children[i]));
      XFree(name);
    }
  }
  if (children) XFree(children);
  return out;
}

// X state has no signal to wait on from here: poll it with a bound.
template <typename Pred>
bool PollUntil(Pred pred, Clock::duration bound) {
  auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// The main window when it is the only app window on screen, else 0.
Window OnlyMainWindow(Display* d) {
  auto now = VisibleAppWindows(d);
  if (now.size() != 1 || now.begin()->second != "main") return 0;
  return now.begin()->first;
}

// The splash shows first, then gives way to the main window; 0 when that does not happen.
Window WaitForMainWindow(Display* d) {
  bool splash_first = false;
  const bool shown = PollUntil(
      [&] {
        auto now = VisibleAppWindows(d);
        for (const auto& [window, role] : now) splash_first = splash_first || role == "splash";
        return !now.empty();
      },
      60s);
  if (!shown || !splash_first) return 0;
  Window main = 0;
  PollUntil([&] { return (main = OnlyMainWindow(d)) != 0; }, 60s);
  return main;
}

// What a window manager's close button sends.
void RequestClose(Display* d, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
}

// The window's top-left corner on the screen.
std::pair<int, int> Origin(Display* d, Window w) {
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return {x, y};
}

// Synthesised pointer input (XTEST), as a user's mouse would give it.
bool Xdo(const std::vector<std::string>& args) {
  auto p = platform::Command("xdotool", args);
  p.options().std_out = platform::Stdio::Null();
  p.options().std_err = platform::Stdio::Null();
  if (!p.Start()) return false;
  auto exit = p.Wait(10s);
  return exit && exit->code == 0;
}

// No --sync: it never returns when the pointer is already there.
bool PointerTo(int x, int y) { return Xdo({"mousemove", std::to_string(x), std::to_string(y)}); }

platform::Process StartVelmdoc(const std::string& home, std::vector<std::string> extra_env = {}) {
  auto env = platform::CurrentEnvironment();
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("HOME=") || e.starts_with("USERPROFILE=") ||
           e.starts_with("ASAN_OPTIONS=");
  });
  env.push_back("HOME=" + home);
  // GTK and WebKit keep caches alive until exit; those are not our leaks.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  auto p = platform::Command(VELMDOC_BINARY, {});
  p.options().env = env;
  p.options().std_out = platform::Stdio::Null();
  p.options().std_err = platform::Stdio::Null();
  return p;
}

// A display to watch the real window on, and a profile where closing the window quits.
class DesktopSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display (run under xvfb-run)";
    d = XOpenDisplay(nullptr);
    if (d == nullptr) GTEST_SKIP() << "cannot open the X display";
    config::Config cfg = config::DefaultConfig();
    cfg.CloseToTray = false;
    ASSERT_TRUE(config::Save(cfg));
  }
  void TearDown() override {
    if (d != nullptr) XCloseDisplay(d);
  }

  testing::TempHome home;
  Display* d = nullptr;
};

TEST_F(DesktopSmokeTest, SplashThenMainSecondLaunchAndCloseEndsTheProcess) {
  platform::Process first = StartVelmdoc(home.path());
  ASSERT_TRUE(first.Start());

  const Window main = WaitForMainWindow(d);
  ASSERT_NE(main, 0u) << "the splash did not hand over to the main window";

  platform::Process second = StartVelmdoc(home.path());
  ASSERT_TRUE(second.Start());
  auto second_exit = second.Wait(60s);
  ASSERT_TRUE(second_exit) << second_exit.error().text();
  EXPECT_EQ(second_exit->code, 0);
  // Windows are told apart by role, not by id. The X server drops any window of the second
  // process only when it sees that connection close, a moment after the process is reaped.
  Window after = 0;
  PollUntil([&] { return (after = OnlyMainWindow(d)) != 0; }, 60s);
  ASSERT_NE(after, 0u) << "not one main window after relaunch";

  RequestClose(d, after);
  auto first_exit = first.Wait(60s);
  ASSERT_TRUE(first_exit) << "closing the main window did not end the process";
  EXPECT_EQ(first_exit->code, 0);
}

// The main window is frameless: its page lets the user drag it and carries its own close button.
TEST_F(DesktopSmokeTest, FramelessWindowMovesByDraggingAndClosesFromItsButton) {
  platform::Process app = StartVelmdoc(home.path());
  ASSERT_TRUE(app.Start());
  const Window main = WaitForMainWindow(d);
  ASSERT_NE(main, 0u) << "the splash did not hand over to the main window";

  // Press in the brand panel and pull: the window follows the pointer. Until the page has
  // loaded the press goes nowhere, so the gesture is repeated until the window moves.
  const auto [x0, y0] = Origin(d, main);
  const int dx = 120, dy = 80;
  bool moved = PollUntil(
      [&] {
        PointerTo(x0 + 100, y0 + 560);
        Xdo({"mousedown", "1"});
        for (int step = 1; step <= 4; ++step)
          PointerTo(x0 + 100 + dx * step / 4, y0 + 560 + dy * step / 4);
        bool followed = PollUntil(
            [&] {
              PointerTo(x0 + 100 + dx, y0 + 560 + dy);
              return Origin(d, main) == std::pair{x0 + dx, y0 + dy};
            },
            2s);
        Xdo({"mouseup", "1"});
        return followed;
      },
      60s);
  EXPECT_TRUE(moved) << "window stayed at " << x0 << "," << y0;

  // The close button in the top-right corner (close_to_tray is off: the app ends).
  const auto [x1, y1] = Origin(d, main);
  PointerTo(x1 + 894, y1 + 24);
  Xdo({"click", "1"});
  auto exit = app.Wait(60s);
  ASSERT_TRUE(exit) << "the close button did not end the process";
  EXPECT_EQ(exit->code, 0);
}

TEST_F(DesktopSmokeTest, TerminationSignalShutsDownInOrder) {
  const std::string control = home.Join("engine-control.json");
  testing::WriteAll(control, "{}");
  const std::string discovery = home.Join(".velmdoc/pdfmathtranslate-connection.json");
  platform::Process app = StartVelmdoc(
      home.path(), {"VELMDOC_PDFMATHTRANSLATE_NEXT_PATH=" VELMDOC_FAKES_DIR "/fake_engine",
                    "VELMDOC_FAKE_ENGINE_CONTROL=" + control});
  ASSERT_TRUE(app.Start());
  // The engine has started once it logged, and the loopback API once its discovery file exists.
  ASSERT_TRUE(
      PollUntil([&] { return core::Exists(control + ".events") && core::Exists(discovery); }, 60s));

  ASSERT_EQ(::kill(app.Pid(), SIGTERM), 0);
  auto exit = app.Wait(60s);
  ASSERT_TRUE(exit) << "SIGTERM did not end the process";
  EXPECT_EQ(exit->code, 0) << "ended by the signal instead of shutting down";
  EXPECT_FALSE(core::Exists(discovery)) << "shutdown did not run";
}

}  // namespace
}  // namespace velmdoc

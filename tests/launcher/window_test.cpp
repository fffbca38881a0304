// The launcher as a user meets it: a real X server (Xvfb), a real window
// manager (openbox, icewm, fvwm, twm, xfwm4) or none, the pointer driven with
// xdotool, the window inspected with xprop/xwininfo and screenshots.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include "fixtures/x_session.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

// Last: Xlib's macros (None, Bool, ...) would clash with names above.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

namespace {

using kvtest::WindowManager;

constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;
constexpr int kClientWidth = 703;
constexpr int kClientHeight = 332;
// Pixels of a screenshot that may stray from the expected image: JPEG
// decoders may round a few values differently.
constexpr long kAllowedOff = kClientWidth * kClientHeight / 1000;

// twm reparents but speaks no EWMH, so the launcher treats it as no window
// manager at all; fvwm's default configuration and xfwm4 snap moved
// windows to edges nearby.
constexpr WindowManager kAllWindowManagers[] = {WindowManager::Openbox, WindowManager::Icewm, WindowManager::Fvwm,
                                                WindowManager::Twm, WindowManager::Xfwm4, WindowManager::Unmanaged};

}  // namespace

namespace kvtest {
// Readable test names under ctest.
void PrintTo(WindowManager wm, std::ostream* os) { *os << window_manager_name(wm); }
}  // namespace kvtest

namespace {

bool eventually(int timeout_ms, const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Every poll starts processes; do not crowd a loaded machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string resources_dir() { return std::string(KV_SOURCE_DIR) + "/src/launcher/resources"; }

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool viewable = false;
};

int field(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) throw std::runtime_error("xwininfo without " + label + ":\n" + text);
  return std::stoi(text.substr(at + label.size()));
}

// A client script that records where it started and with which arguments,
// then stays running until it is stopped.
void write_client(const std::string& folder, const std::string& out) {
  mkdir(folder.c_str(), 0755);
  const std::string path = folder + "/Orbinets.exe";
  kvtest::write_file(path,
                     "#!/bin/sh\n"
                     "out='" + out + "'\n"
                     "/bin/pwd > \"$out.cwd\"\n"
                     "echo \"$#\" > \"$out.argc\"\n"
                     "echo $$ > \"$out.pid.tmp\" && mv \"$out.pid.tmp\" \"$out.pid\"\n"
                     "exec sleep 60\n");
  chmod(path.c_str(), 0755);
}

// /proc/<pid>/stat: "pid (comm) state ppid pgrp session ..."
struct ProcState {
  char state = '?';
  long session = -1;
};

ProcState proc_state(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ProcState s;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream rest(text.substr(close + 2));
  long ppid = 0;
  long pgrp = 0;
  rest >> s.state >> ppid >> pgrp >> s.session;
  return s;
}

class LauncherFixture : public ::testing::Test {
 protected:
  virtual WindowManager window_manager() const = 0;
  virtual int screen_width() const { return kScreenWidth; }
  virtual int screen_height() const { return kScreenHeight; }
  virtual std::vector<std::string> server_args() const { return {}; }

  void SetUp() override {
    tmp_ = std::make_unique<kvtest::TempDir>("velmora");
    x_ = std::make_unique<kvtest::XSession>(window_manager(), tmp_->path(), screen_width(), screen_height(),
                                            server_args());
    app_dir_ = tmp_->file("app");
    mkdir(app_dir_.c_str(), 0755);
    // The launcher looks for the client beside its own executable, so it
    // runs from a copy in a folder of the test's own.
    x_->sh("cp '" VELMORA_PATH "' '" + app_dir_ + "/Velmora'");
  }

  void TearDown() override {
    for (const long pid : clients_) kill(static_cast<pid_t>(pid), SIGKILL);
    if (xlogo_) xlogo_.reset();
    launcher_.reset();
    x_.reset();
    tmp_.reset();
  }

  // Starts the launcher with `cwd` as its working directory and waits until
  // its window shows and stays put.
  void start_launcher(const std::string& cwd) {
    kvtest::ChildOptions o = x_->options(cwd);
    o.stderr_file = tmp_->file("velmora.err");
    const auto window_shows = [&] {
      if (!launcher_->running()) return true;
      const std::string ids = x_->sh("xdotool search --name '^Velmora$' 2>/dev/null || true");
      if (ids.empty()) return false;
      window_ = ids.substr(0, ids.find('\n'));
      return geometry().viewable;
    };
    // A window manager busy starting up may take long to map the window;
    // once it has, it is live. One start only: a window that does not show
    // is the launcher's failure.
    launcher_ = std::make_unique<kvtest::ChildProcess>(std::vector<std::string>{app_dir_ + "/Velmora"}, o);
    const bool shown = eventually(30000, window_shows);
    if (!shown) {
      std::cerr << "launcher window not shown; windows:\n"
                << x_->sh("xwininfo -root -tree | grep -v 'has no name' | head -40") << "\n"
                << x_->window_manager_state() << "\n";
    }
    ASSERT_TRUE(shown) << "no window; launcher: " << kvtest::read_file(tmp_->file("velmora.err"));
    ASSERT_TRUE(launcher_->running()) << kvtest::read_file(tmp_->file("velmora.err"));
    Geometry last = geometry();
    ASSERT_TRUE(eventually(5000, [&] {
      pause_ms(100);
      const Geometry now = geometry();
      const bool same = now.x == last.x && now.y == last.y;
      last = now;
      return same;
    }));
    // Park the pointer off the window, so no button shows its hover frame.
    x_->sh("xdotool mousemove 2 2");
  }

  Geometry geometry() const {
    const std::string info = x_->sh("xwininfo -id " + window_);
    Geometry g;
    g.x = field(info, "Absolute upper-left X:");
    g.y = field(info, "Absolute upper-left Y:");
    g.width = field(info, "Width:");
    g.height = field(info, "Height:");
    g.viewable = info.find("Map State: IsViewable") != std::string::npos;
    return g;
  }

  std::string prop(const std::string& name) const { return x_->sh("xprop -id " + window_ + " " + name); }

  // Presses and releases `button` at a point of the window.
  void click(int x, int y, int button = 1) {
    const Geometry g = geometry();
    x_->sh("xdotool mousemove " + std::to_string(g.x + x) + " " + std::to_string(g.y + y));
    pause_ms(50);
    x_->sh("xdotool click " + std::to_string(button));
  }

  // Presses `button` on the window's point (x, y), moves the pointer by
  // (dx, dy) in `steps` equal steps `step_ms` apart and releases it.
  void drag(int x, int y, int dx, int dy, int button, int steps = 5, int step_ms = 40) {
    const Geometry g = geometry();
    const int sx = g.x + x;
    const int sy = g.y + y;
    const std::string b = std::to_string(button);
    x_->sh("xdotool mousemove " + std::to_string(sx) + " " + std::to_string(sy));
    pause_ms(50);
    x_->sh("xdotool mousedown " + b);
    // The move loop (the window manager's or ours) takes the pointer
    // before it moves, so the whole way counts; a release before that is a
    // quick click, a case of its own.
    pause_ms(400);
    for (int step = 1; step <= steps; ++step) {
      x_->sh("xdotool mousemove " + std::to_string(sx + dx * step / steps) + " " +
             std::to_string(sy + dy * step / steps));
      pause_ms(step_ms);
    }
    pause_ms(100);
    x_->sh("xdotool mouseup " + b);
  }

  // Presses and releases `button` at a point of the window, `gap_ms` apart,
  // both from one xdotool run: with no gap they reach the server back to
  // back, before the launcher has seen the press. Midway the pointer may
  // slip by (slip_x, slip_y), as a hand does.
  void quick_click(int x, int y, int button, int gap_ms, int slip_x = 0, int slip_y = 0) {
    const Geometry g = geometry();
    const std::string b = std::to_string(button);
    x_->sh("xdotool mousemove " + std::to_string(g.x + x) + " " + std::to_string(g.y + y));
    pause_ms(50);
    const std::string half = gap_ms > 0 ? " sleep " + std::to_string(gap_ms / 2000.0) : std::string();
    const std::string slip = slip_x != 0 || slip_y != 0 ? " mousemove " + std::to_string(g.x + x + slip_x) + " " +
                                                              std::to_string(g.y + y + slip_y)
                                                        : std::string();
    x_->sh("xdotool mousedown " + b + half + slip + half + " mouseup " + b);
  }

  // Starts xlogo at `geometry` under the instance name `name`; returns its
  // window once it shows, or "" when it does not.
  std::string start_xlogo(const std::string& geometry, const std::string& name) {
    xlogo_ = std::make_unique<kvtest::ChildProcess>(
        std::vector<std::string>{"xlogo", "-geometry", geometry, "-name", name}, x_->options());
    std::string id;
    eventually(10000, [&] {
      id = x_->sh("xdotool search --onlyvisible --classname '^" + name + "$' 2>/dev/null | head -1 || true");
      return !id.empty();
    });
    return id.substr(0, id.find('\n'));
  }

  std::string screenshot_of_window(const std::string& name) {
    const Geometry g = geometry();
    const std::string path = tmp_->file(name);
    x_->sh("import -window root -crop " + std::to_string(g.width) + "x" + std::to_string(g.height) + "+" +
           std::to_string(g.x) + "+" + std::to_string(g.y) + " +repage " + path);
    return path;
  }

  // What the window should show, made by ImageMagick from the artwork:
  // the picture stretched to the client area and each button picture with
  // its bottom-left colour left out, one pixel left of its button and
  // clipped to the button's 140 x 22.
  std::string expected_window(bool with_buttons) {
    const std::string res = resources_dir();
    std::string cmd = "convert '" + res + "/background.jpg' -sample " + std::to_string(kClientWidth) + "x" +
                      std::to_string(kClientHeight) + "!";
    if (with_buttons) {
      const int tops[3] = {113, 152, 192};
      for (int i = 0; i < 3; ++i) {
        const std::string bmp = res + "/button" + std::to_string(i + 1) + ".bmp";
        const std::string key = x_->sh("convert '" + bmp + "' -format '%[pixel:p{0,23}]' info:");
        cmd += " \\( '" + bmp + "' -alpha set -transparent '" + key + "' -crop 140x22+1+0 +repage \\) -geometry +87+" +
               std::to_string(tops[i]) + " -composite";
      }
    }
    const std::string path = tmp_->file(with_buttons ? "expected.png" : "background.png");
    x_->sh(cmd + " " + path);
    return path;
  }

  // How many pixels differ by more than `fuzz` percent.
  long differing_pixels(const std::string& a, const std::string& b, int fuzz = 5) {
    const std::string out =
        x_->sh("compare -metric AE -fuzz " + std::to_string(fuzz) + "% '" + a + "' '" + b + "' null: 2>&1 || true");
    return std::stol(out);
  }

  bool shows_the_window(const std::string& shot) {
    return differing_pixels(shot, expected_window(true)) < kAllowedOff;
  }

  // Waits for a client script's record; returns its pid.
  long wait_for_client(const std::string& out) {
    long pid = -1;
    eventually(10000, [&] {
      const std::string text = kvtest::read_file(out + ".pid");
      if (text.empty()) return false;
      pid = std::stol(text);
      return true;
    });
    if (pid > 0) clients_.push_back(pid);
    return pid;
  }

  std::unique_ptr<kvtest::TempDir> tmp_;
  std::unique_ptr<kvtest::XSession> x_;
  std::unique_ptr<kvtest::ChildProcess> launcher_;
  std::unique_ptr<kvtest::ChildProcess> xlogo_;
  std::string app_dir_;
  std::string window_;
  std::vector<long> clients_;
};

// ---------------------------------------------------------------------------
// Window behaviour, with each window manager and without one.

class WindowTest : public LauncherFixture, public ::testing::WithParamInterface<WindowManager> {
 protected:
  WindowManager window_manager() const override { return GetParam(); }
};

TEST_P(WindowTest, IsTheDescribedSizeCentredOnTheScreen) {
  start_launcher(app_dir_);
  const Geometry g = geometry();
  EXPECT_EQ(g.width, kClientWidth);
  EXPECT_EQ(g.height, kClientHeight);
  EXPECT_EQ(g.x, (kScreenWidth - kClientWidth) / 2);
  EXPECT_EQ(g.y, (kScreenHeight - kClientHeight) / 2);
}

TEST_P(WindowTest, ShowsTheStretchedPictureAndTheKeyedButtons) {
  start_launcher(app_dir_);
  std::string shot;
  // Give the first paint a moment; compare until it matches or time is up.
  eventually(3000, [&] {
    shot = screenshot_of_window("shot.png");
    return shows_the_window(shot);
  });
  const long off = differing_pixels(shot, expected_window(true));
  EXPECT_LT(off, kAllowedOff) << "screenshot " << shot;
  // The buttons really are drawn: the bare picture differs in their places.
  EXPECT_GT(differing_pixels(shot, expected_window(false)), 3 * 140 * 22 / 3);
}

TEST_P(WindowTest, ExitButtonClosesIt) {
  start_launcher(app_dir_);
  click(157, 203);
  EXPECT_EQ(launcher_->wait(10000), 0) << kvtest::read_file(tmp_->file("velmora.err"));
}

INSTANTIATE_TEST_SUITE_P(AllWindowManagers, WindowTest,
                         ::testing::ValuesIn(kAllWindowManagers),
                         [](const ::testing::TestParamInfo<WindowManager>& info) {
                           return std::string(kvtest::window_manager_name(info.param));
                         });

// Kept above others: by the window manager where it speaks EWMH, by the
// launcher itself under twm and without one. fvwm's default configuration
// ignores the wish (it takes stacking hints only with the style
// EWMHUseStackingOrderHints).
class StayOnTopTest : public WindowTest {};

TEST_P(StayOnTopTest, StaysAboveAWindowRaisedOverIt) {
  start_launcher(app_dir_);
  const std::string cover = start_xlogo("1024x768+0+0", "cover");
  ASSERT_FALSE(cover.empty());
  if (window_manager() == WindowManager::Unmanaged) {
    x_->sh("xdotool windowraise " + cover);
  } else {
    x_->sh("xdotool windowactivate " + cover + " 2>/dev/null || xdotool windowraise " + cover);
  }
  pause_ms(300);
  x_->sh("xdotool mousemove 2 2");
  std::string shot;
  EXPECT_TRUE(eventually(3000, [&] {
    shot = screenshot_of_window("above.png");
    return shows_the_window(shot);
  })) << "covered; screenshot " << shot;
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, StayOnTopTest,
                         ::testing::Values(WindowManager::Openbox, WindowManager::Icewm, WindowManager::Twm,
                                           WindowManager::Xfwm4, WindowManager::Unmanaged),
                         [](const ::testing::TestParamInfo<WindowManager>& info) {
                           return std::string(kvtest::window_manager_name(info.param));
                         });

// ---------------------------------------------------------------------------
// A press on the picture, with each window manager and without one: a drag
// moves the window by the pointer's way; a click, however short, leaves no
// move behind.

// Where the window is when the gesture starts: where it shows first, moved
// close to the screen's corner, or with another window's corner a few
// pixels beyond its own. A window manager that snaps windows to edges at
// the end of a move must not be given a move for a click there.
enum class Spot { Centred, NearTheScreenEdge, NearAnotherWindow };

struct PictureGesture {
  const char* name;
  int button;
  // A drag's way; for a click, a slip of the pointer that stays within the
  // drag threshold (4 pixels at 96 dpi) and so moves nothing.
  int dx;
  int dy;
  // From press to release of a click; a drag (-1) holds the button while
  // the pointer moves.
  int click_gap_ms;
  Spot spot = Spot::Centred;
  // A drag's way goes in this many equal steps, this far apart.
  int steps = 5;
  int step_ms = 40;
};

void PrintTo(const PictureGesture& g, std::ostream* os) { *os << g.name; }

class PictureTest : public LauncherFixture,
                    public ::testing::WithParamInterface<std::tuple<WindowManager, PictureGesture>> {
 protected:
  WindowManager window_manager() const override { return std::get<0>(GetParam()); }
  // Room on every side of the centred window for the longest drag, so that
  // no window manager's snapping to the screen's edges takes a part in it.
  int screen_width() const override { return 1280; }
  int screen_height() const override { return 1024; }

  // True when the window is at (x, y) now, and still after `hold_ms`.
  bool stays_at(int x, int y, int hold_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold_ms);
    do {
      const Geometry g = geometry();
      if (g.x != x || g.y != y) return false;
      pause_ms(100);
    } while (std::chrono::steady_clock::now() < deadline);
    return true;
  }
};

// On the photograph, away from the buttons.
constexpr int kPictureX = 550;
constexpr int kPictureY = 280;

TEST_P(PictureTest, PressOnThePicture) {
  const PictureGesture& gesture = std::get<1>(GetParam());
  start_launcher(app_dir_);
  if (gesture.spot == Spot::NearTheScreenEdge) {
    x_->sh("xdotool windowmove " + window_ + " 8 8");
    ASSERT_TRUE(eventually(5000, [&] {
      const Geometry g = geometry();
      return g.x == 8 && g.y == 8;
    })) << "not moved to 8,8 but to " << geometry().x << "," << geometry().y;
  } else if (gesture.spot == Spot::NearAnotherWindow) {
    // Its corner 20 pixels below the centred window's bottom, across its
    // right edge.
    const Geometry g = geometry();
    ASSERT_FALSE(start_xlogo("100x100+" + std::to_string(g.x + g.width - 33) + "+" +
                                 std::to_string(g.y + g.height + 20),
                             "neighbour")
                     .empty());
    x_->sh("xdotool mousemove 2 2");
  }
  const Geometry start = geometry();
  if (gesture.click_gap_ms < 0) {
    drag(kPictureX, kPictureY, gesture.dx, gesture.dy, gesture.button, gesture.steps, gesture.step_ms);
    EXPECT_TRUE(eventually(3000, [&] {
      const Geometry g = geometry();
      return g.x == start.x + gesture.dx && g.y == start.y + gesture.dy;
    })) << "from " << start.x << "," << start.y << " to " << geometry().x << "," << geometry().y;
  } else {
    // A click's (dx, dy) is a slip within the drag threshold.
    quick_click(kPictureX, kPictureY, gesture.button, gesture.click_gap_ms, gesture.dx, gesture.dy);
    pause_ms(300);
    // With no button held, the pointer moving away does not take the window.
    const int px = start.x + kPictureX;
    const int py = start.y + kPictureY;
    for (int step = 1; step <= 5; ++step) {
      x_->sh("xdotool mousemove " + std::to_string(px + 20 * step) + " " + std::to_string(py + 20 * step));
      pause_ms(40);
    }
    EXPECT_TRUE(stays_at(start.x, start.y, 800))
        << "the window followed the pointer to " << geometry().x << "," << geometry().y;
    // Nothing is left half done: a real drag still moves it by its way.
    drag(kPictureX, kPictureY, 70, 45, 1);
    EXPECT_TRUE(eventually(3000, [&] {
      const Geometry g = geometry();
      return g.x == start.x + 70 && g.y == start.y + 45;
    })) << "drag after the click: " << geometry().x << "," << geometry().y;
  }
  // The press did not touch a button: the launcher still runs.
  EXPECT_TRUE(launcher_->running());
}

INSTANTIATE_TEST_SUITE_P(
    Gestures, PictureTest,
    ::testing::Combine(::testing::ValuesIn(kAllWindowManagers),
                       ::testing::Values(PictureGesture{"DragLeftButton", 1, 70, 45, -1},
                                         PictureGesture{"DragRightButton", 3, -120, -30, -1},
                                         // Steps of (-30,-16) and of (-7,-4).
                                         PictureGesture{"FastDrag", 1, -150, -80, -1, Spot::Centred, 5, 50},
                                         PictureGesture{"SlowDrag", 1, -140, -80, -1, Spot::Centred, 20, 50},
                                         PictureGesture{"QuickClick", 1, 0, 0, 0},
                                         PictureGesture{"QuickClick1ms", 1, 0, 0, 1},
                                         PictureGesture{"QuickRightClick", 3, 0, 0, 0},
                                         PictureGesture{"ClickNearTheScreenEdge", 1, 0, 0, 100,
                                                        Spot::NearTheScreenEdge},
                                         PictureGesture{"QuickClickNearTheScreenEdge", 1, 0, 0, 3,
                                                        Spot::NearTheScreenEdge},
                                         PictureGesture{"ClickNearAnotherWindow", 1, 0, 0, 100,
                                                        Spot::NearAnotherWindow},
                                         PictureGesture{"ClickWithASlip", 1, 4, -4, 200})),
    [](const ::testing::TestParamInfo<std::tuple<WindowManager, PictureGesture>>& info) {
      return std::string(kvtest::window_manager_name(std::get<0>(info.param))) + "_" +
             std::get<1>(info.param).name;
    });

// ---------------------------------------------------------------------------
// A screen made of two monitors: the window is centred on the one that X
// reports as primary, or on the first one when none is.

struct MonitorLayout {
  const char* name;
  const char* xrandr;  // run before the launcher starts; null: a server without RandR
  int expected_left;
};

void PrintTo(const MonitorLayout& m, std::ostream* os) { *os << m.name; }

class MonitorTest : public LauncherFixture,
                    public ::testing::WithParamInterface<std::tuple<WindowManager, MonitorLayout>> {
 protected:
  WindowManager window_manager() const override { return std::get<0>(GetParam()); }
  int screen_width() const override { return 2560; }
  int screen_height() const override { return 1024; }
  std::vector<std::string> server_args() const override {
    if (std::get<1>(GetParam()).xrandr != nullptr) return {};
    return {"-extension", "RANDR"};
  }
};

TEST_P(MonitorTest, CentresOnThePrimaryMonitor) {
  const MonitorLayout& layout = std::get<1>(GetParam());
  std::string monitors = "no RandR";
  if (layout.xrandr != nullptr) {
    x_->sh(layout.xrandr);
    monitors = x_->sh("xrandr --listmonitors");
  }
  start_launcher(app_dir_);
  const Geometry g = geometry();
  EXPECT_EQ(g.x, layout.expected_left) << monitors;
  EXPECT_EQ(g.y, (1024 - kClientHeight) / 2) << monitors;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, MonitorTest,
    ::testing::Combine(
        ::testing::ValuesIn(kAllWindowManagers),
        ::testing::Values(
            // The right-hand monitor carries the primary flag.
            MonitorLayout{"PrimaryOnTheRight",
                          "xrandr --setmonitor left 1280/338x1024/270+0+0 none && "
                          "xrandr --setmonitor '*right' 1280/338x1024/270+1280+0 none",
                          1280 + (1280 - kClientWidth) / 2},
            MonitorLayout{"PrimaryOnTheLeft",
                          "xrandr --setmonitor right 1280/338x1024/270+1280+0 screen && "
                          "xrandr --setmonitor '*left' 1280/338x1024/270+0+0 none",
                          (1280 - kClientWidth) / 2},
            // No primary: the first monitor listed, here the right one.
            MonitorLayout{"NoPrimary",
                          "xrandr --setmonitor right 1280/338x1024/270+1280+0 screen && "
                          "xrandr --setmonitor left 1280/338x1024/270+0+0 none",
                          1280 + (1280 - kClientWidth) / 2},
            // No monitors known: the whole screen.
            MonitorLayout{"NoRandR", nullptr, (2560 - kClientWidth) / 2})),
    [](const ::testing::TestParamInfo<std::tuple<WindowManager, MonitorLayout>>& info) {
      return std::string(kvtest::window_manager_name(std::get<0>(info.param))) + "_" +
             std::get<1>(info.param).name;
    });

// ---------------------------------------------------------------------------
// What the window manager is told.

class ManagedWindowTest : public WindowTest {};

TEST_P(ManagedWindowTest, HasTheTitleAndATaskbarEntry) {
  start_launcher(app_dir_);
  EXPECT_NE(prop("WM_NAME").find("\"Velmora\""), std::string::npos);
  EXPECT_NE(prop("_NET_WM_NAME").find("\"Velmora\""), std::string::npos);
  const std::string state = prop("_NET_WM_STATE");
  EXPECT_EQ(state.find("SKIP_TASKBAR"), std::string::npos) << state;
  const std::string clients = x_->sh("xprop -root _NET_CLIENT_LIST");
  const std::string id_hex = x_->sh("printf '0x%x' " + window_);
  EXPECT_NE(clients.find(id_hex), std::string::npos) << clients << " lacks " << id_hex;
  const std::string icon =
      x_->sh("xprop -id " + window_ + " -notype -f _NET_WM_ICON 32c ' = $0x$1' _NET_WM_ICON");
  EXPECT_NE(icon.find("= 256x256"), std::string::npos) << icon;
}

TEST_P(ManagedWindowTest, HasNoCaptionBarAndNoFrame) {
  start_launcher(app_dir_);
  const std::string info = x_->sh("xwininfo -frame -id " + window_);
  const Geometry inner = geometry();
  EXPECT_EQ(field(info, "Width:"), inner.width);
  EXPECT_EQ(field(info, "Height:"), inner.height);
  EXPECT_EQ(field(info, "Absolute upper-left X:"), inner.x);
  EXPECT_EQ(field(info, "Absolute upper-left Y:"), inner.y);
  const std::string extents = prop("_NET_FRAME_EXTENTS");
  if (extents.find("=") != std::string::npos) {
    EXPECT_NE(extents.find("= 0, 0, 0, 0"), std::string::npos) << extents;
  }
  EXPECT_NE(prop("_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, ManagedWindowTest,
                         ::testing::Values(WindowManager::Openbox, WindowManager::Icewm, WindowManager::Xfwm4),
                         [](const ::testing::TestParamInfo<WindowManager>& info) {
                           return std::string(kvtest::window_manager_name(info.param));
                         });

// ---------------------------------------------------------------------------
// Without a window manager.

class UnmanagedTest : public LauncherFixture {
 protected:
  WindowManager window_manager() const override { return WindowManager::Unmanaged; }
};

// User plus system CPU time of a process, in clock ticks.
long cpu_ticks(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) rest >> skip;  // state .. cmajflt
  long utime = 0;
  long stime = 0;
  rest >> utime >> stime;
  return utime + stime;
}

// Where the launcher keeps itself above others: no window manager, or one
// without EWMH that puts each window in a frame.
class SelfRaisingTest : public LauncherFixture, public ::testing::WithParamInterface<WindowManager> {
 protected:
  WindowManager window_manager() const override { return GetParam(); }
};

// Two windows that both stay above others settle; neither keeps raising
// itself over the other.
TEST_P(SelfRaisingTest, TwoLaunchersSettleAndStayIdle) {
  start_launcher(app_dir_);
  kvtest::ChildOptions o = x_->options(app_dir_);
  o.stderr_file = tmp_->file("velmora2.err");
  kvtest::ChildProcess second(std::vector<std::string>{app_dir_ + "/Velmora"}, o);
  std::string ids;
  ASSERT_TRUE(eventually(20000, [&] {
    ids = x_->sh("xdotool search --onlyvisible --name '^Velmora$' 2>/dev/null || true");
    return std::count(ids.begin(), ids.end(), '\n') == 2 || !second.running();
  })) << ids;
  ASSERT_TRUE(second.running()) << kvtest::read_file(tmp_->file("velmora2.err"));
  std::istringstream list(ids);
  std::vector<std::string> windows;
  for (std::string id; std::getline(list, id);) windows.push_back(id);
  ASSERT_EQ(windows.size(), 2u) << ids;
  pause_ms(500);  // first paints

  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  const long before[2] = {cpu_ticks(launcher_->pid()), cpu_ticks(second.pid())};
  std::string unmapped;
  for (int i = 0; i < 10; ++i) {
    pause_ms(300);
    for (const std::string& w : windows) {
      if (x_->sh("xwininfo -id " + w).find("Map State: IsViewable") == std::string::npos) unmapped += " " + w;
    }
  }
  const long after[2] = {cpu_ticks(launcher_->pid()), cpu_ticks(second.pid())};
  EXPECT_TRUE(unmapped.empty()) << "not viewable:" << unmapped;
  // Three seconds of waiting for the user; a tenth of a second of CPU
  // leaves room for a loaded machine and the sanitizers.
  for (int i = 0; i < 2; ++i) {
    EXPECT_LT((after[i] - before[i]) * 1000 / ticks_per_second, 100)
        << "launcher " << i + 1 << " used " << (after[i] - before[i]) * 1000 / ticks_per_second
        << " ms of CPU in about 3 s";
  }
  EXPECT_TRUE(launcher_->running());
  EXPECT_TRUE(second.running());
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, SelfRaisingTest,
                         ::testing::Values(WindowManager::Unmanaged, WindowManager::Twm),
                         [](const ::testing::TestParamInfo<WindowManager>& info) {
                           return std::string(kvtest::window_manager_name(info.param));
                         });

// A window manager that is still starting up may drop a map request
// (openbox has been seen to): the window asks again until it shows. Here
// the test itself holds the window manager's place and drops the first.
TEST_F(UnmanagedTest, ShowsWhenTheFirstMapRequestIsLost) {
  Display* d = XOpenDisplay(x_->display().c_str());
  ASSERT_NE(d, nullptr);
  XSelectInput(d, DefaultRootWindow(d), SubstructureRedirectMask);
  XSync(d, False);
  kvtest::ChildOptions o = x_->options(app_dir_);
  o.stderr_file = tmp_->file("velmora.err");
  launcher_ = std::make_unique<kvtest::ChildProcess>(std::vector<std::string>{app_dir_ + "/Velmora"}, o);
  int requests = 0;
  Window window = 0;
  bool viewable = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!viewable && std::chrono::steady_clock::now() < deadline && launcher_->running()) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapRequest) {
        window = e.xmaprequest.window;
        if (++requests > 1) XMapWindow(d, window);
      } else if (e.type == ConfigureRequest) {
        XWindowChanges c{};
        c.x = e.xconfigurerequest.x;
        c.y = e.xconfigurerequest.y;
        c.width = e.xconfigurerequest.width;
        c.height = e.xconfigurerequest.height;
        XConfigureWindow(d, e.xconfigurerequest.window,
                         static_cast<unsigned>(e.xconfigurerequest.value_mask) & (CWX | CWY | CWWidth | CWHeight), &c);
      }
    }
    if (window != 0) {
      XWindowAttributes a{};
      viewable = XGetWindowAttributes(d, window, &a) && a.map_state == IsViewable;
    }
    XFlush(d);
    pause_ms(20);
  }
  XCloseDisplay(d);
  EXPECT_GE(requests, 2) << kvtest::read_file(tmp_->file("velmora.err"));
  EXPECT_TRUE(viewable) << "map requests: " << requests;
}

// ---------------------------------------------------------------------------
// The pointer's shape over the buttons.

class OpenboxTest : public LauncherFixture {
 protected:
  WindowManager window_manager() const override { return WindowManager::Openbox; }
};

// The cursor image the server shows at the moment, as comparable bytes.
std::string cursor_image(Display* d) {
  XFixesCursorImage* image = XFixesGetCursorImage(d);
  if (image == nullptr) return {};
  std::ostringstream s;
  s << image->width << 'x' << image->height << '+' << image->xhot << '+' << image->yhot << ':';
  for (int i = 0; i < image->width * image->height; ++i) s << std::hex << image->pixels[i] << ',';
  XFree(image);
  return s.str();
}

TEST_F(OpenboxTest, PointerIsAHandOverAButton) {
  start_launcher(app_dir_);
  Display* d = XOpenDisplay(x_->display().c_str());
  ASSERT_NE(d, nullptr);
  // The server's own hand, on a small window of ours in the corner.
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.cursor = XCreateFontCursor(d, XC_hand2);
  const Window probe = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 40, 40, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect | CWCursor, &attrs);
  XMapRaised(d, probe);
  XSync(d, False);
  x_->sh("xdotool mousemove 20 20");
  std::string hand;
  ASSERT_TRUE(eventually(3000, [&] {
    XSync(d, False);
    hand = cursor_image(d);
    return !hand.empty();
  }));
  const Geometry g = geometry();
  x_->sh("xdotool mousemove " + std::to_string(g.x + 157) + " " + std::to_string(g.y + 124));
  EXPECT_TRUE(eventually(3000, [&] { return cursor_image(d) == hand; })) << "not a hand over the first button";
  x_->sh("xdotool mousemove " + std::to_string(g.x + 500) + " " + std::to_string(g.y + 250));
  EXPECT_TRUE(eventually(3000, [&] { return cursor_image(d) != hand; })) << "still a hand over the picture";
  XDestroyWindow(d, probe);
  XCloseDisplay(d);
}

TEST_F(OpenboxTest, IsScaledWhenTheDesktopUsesAnotherDpi) {
  x_->sh("xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER 'Xft.dpi:\t144\n'");
  start_launcher(app_dir_);
  const Geometry g = geometry();
  EXPECT_EQ(g.width, 1055);  // 703 * 144 / 96, rounded
  EXPECT_EQ(g.height, 498);
  // The buttons moved and grew with it: the exit button's centre closes it.
  click(157 * 3 / 2, 203 * 3 / 2);
  EXPECT_EQ(launcher_->wait(10000), 0);
}

// ---------------------------------------------------------------------------
// Starting the client.

// Points of the three buttons, in the window.
constexpr int kButtonX = 157;
constexpr int kFirstButtonY = 124;
constexpr int kDemoButtonY = 163;
constexpr int kExitButtonY = 203;

TEST_F(OpenboxTest, FirstButtonStartsTheClientInItsOwnFolderAndCloses) {
  write_client(app_dir_ + "/Orbinets", tmp_->file("full"));
  start_launcher(app_dir_);
  click(kButtonX, kFirstButtonY);
  EXPECT_EQ(launcher_->wait(10000), 0) << kvtest::read_file(tmp_->file("velmora.err"));
  const long pid = wait_for_client(tmp_->file("full"));
  ASSERT_GT(pid, 0) << "the client did not start";
  EXPECT_EQ(kvtest::read_file(tmp_->file("full.cwd")), app_dir_ + "/Orbinets\n");
  EXPECT_EQ(kvtest::read_file(tmp_->file("full.argc")), "0\n");
  // The client runs on after the launcher ended, in a session of its own.
  const ProcState s = proc_state(pid);
  EXPECT_NE(s.state, 'Z');
  EXPECT_NE(s.state, '?');
  EXPECT_EQ(s.session, pid);
}

TEST_F(OpenboxTest, ClientIsFoundBesideTheLauncherWhenStartedElsewhere) {
  write_client(app_dir_ + "/Orbinets", tmp_->file("full"));
  const std::string elsewhere = tmp_->file("elsewhere");
  mkdir(elsewhere.c_str(), 0755);
  start_launcher(elsewhere);
  click(kButtonX, kFirstButtonY);
  EXPECT_EQ(launcher_->wait(10000), 0);
  ASSERT_GT(wait_for_client(tmp_->file("full")), 0);
  EXPECT_EQ(kvtest::read_file(tmp_->file("full.cwd")), app_dir_ + "/Orbinets\n");
}

TEST_F(OpenboxTest, ClientInTheCurrentDirectoryComesFirst) {
  write_client(app_dir_ + "/Orbinets", tmp_->file("beside"));
  const std::string elsewhere = tmp_->file("elsewhere");
  mkdir(elsewhere.c_str(), 0755);
  write_client(elsewhere + "/Orbinets", tmp_->file("current"));
  start_launcher(elsewhere);
  click(kButtonX, kFirstButtonY);
  EXPECT_EQ(launcher_->wait(10000), 0);
  ASSERT_GT(wait_for_client(tmp_->file("current")), 0);
  EXPECT_EQ(kvtest::read_file(tmp_->file("current.cwd")), elsewhere + "/Orbinets\n");
  EXPECT_FALSE(kvtest::file_exists(tmp_->file("beside.pid")));
}

TEST_F(OpenboxTest, DemoButtonStartsTheDemoCopy) {
  write_client(app_dir_ + "/Orbinets", tmp_->file("full"));
  write_client(app_dir_ + "/OrbinetsDemo", tmp_->file("demo"));
  start_launcher(app_dir_);
  click(kButtonX, kDemoButtonY);
  EXPECT_EQ(launcher_->wait(10000), 0);
  ASSERT_GT(wait_for_client(tmp_->file("demo")), 0);
  EXPECT_EQ(kvtest::read_file(tmp_->file("demo.cwd")), app_dir_ + "/OrbinetsDemo\n");
  EXPECT_EQ(kvtest::read_file(tmp_->file("demo.argc")), "0\n");
  EXPECT_FALSE(kvtest::file_exists(tmp_->file("full.pid")));
}

// A start that cannot be made leaves the window open, and it still works.
struct BadClient {
  const char* name;
  std::function<void(const std::string& app_dir)> make;
};

void PrintTo(const BadClient& c, std::ostream* os) { *os << c.name; }

class FailedStartTest : public LauncherFixture, public ::testing::WithParamInterface<BadClient> {
 protected:
  WindowManager window_manager() const override { return WindowManager::Openbox; }
};

TEST_P(FailedStartTest, LeavesTheWindowOpen) {
  GetParam().make(app_dir_);
  start_launcher(app_dir_);
  const Geometry before = geometry();
  click(kButtonX, kFirstButtonY);
  pause_ms(700);
  ASSERT_TRUE(launcher_->running()) << kvtest::read_file(tmp_->file("velmora.err"));
  const Geometry after = geometry();
  EXPECT_TRUE(after.viewable);
  // A press on a button is not a press on the picture: nothing moved.
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);
  // Pressed again, still nothing; then the exit button closes it.
  click(kButtonX, kFirstButtonY);
  pause_ms(300);
  ASSERT_TRUE(launcher_->running());
  click(kButtonX, kExitButtonY);
  EXPECT_EQ(launcher_->wait(10000), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, FailedStartTest,
    ::testing::Values(
        BadClient{"Missing", [](const std::string&) {}},
        BadClient{"FolderNamedLikeTheProgram",
                  [](const std::string& app) {
                    mkdir((app + "/Orbinets").c_str(), 0755);
                    mkdir((app + "/Orbinets/Orbinets.exe").c_str(), 0755);
                  }},
        BadClient{"NotExecutable",
                  [](const std::string& app) {
                    mkdir((app + "/Orbinets").c_str(), 0755);
                    kvtest::write_file(app + "/Orbinets/Orbinets.exe", "#!/bin/sh\nexit 0\n");
                    chmod((app + "/Orbinets/Orbinets.exe").c_str(), 0644);
                  }},
        BadClient{"NoProgramFormat",
                  [](const std::string& app) {
                    mkdir((app + "/Orbinets").c_str(), 0755);
                    kvtest::write_file(app + "/Orbinets/Orbinets.exe", std::string("MZ\x90\0\3\0\0\0", 8));
                    chmod((app + "/Orbinets/Orbinets.exe").c_str(), 0755);
                  }}),
    [](const ::testing::TestParamInfo<BadClient>& info) { return std::string(info.param.name); });

}  // namespace

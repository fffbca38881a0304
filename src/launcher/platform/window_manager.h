#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

// Requests to the X window manager in place of the Windows window manager's
// own behaviour for a borderless, stay-on-top window that is dragged by its
// client area.
namespace platform {

// A running, EWMH-speaking window manager (its check window is alive).
bool window_manager_running(Display* display);
// The window manager lists `atom_name` in _NET_SUPPORTED.
bool window_manager_supports(Display* display, const char* atom_name);

// Properties that must be set before the window is mapped.
void request_no_decorations(Display* display, Window window);
void request_stay_on_top(Display* display, Window window);
void set_titles(Display* display, Window window, const std::string& utf8_title);
// `argb` holds width*height pixels 0xAARRGGBB.
void set_icon(Display* display, Window window, int width, int height, const std::vector<std::uint32_t>& argb);

struct PointerPress {
  int x_root = 0;
  int y_root = 0;
  unsigned button = 1;
  // The server's time of the event that put the pointer there.
  Time time = CurrentTime;
};

// Stands in for ReleaseCapture: gives up the pointer grab that the press
// started. A window manager cannot take over the pointer while we hold it.
void release_capture(Display* display);

// The server's state of `button` (1 to 5) at this moment. Events queued
// before the answer are in our queue by then, a release among them.
bool button_down(Display* display, unsigned button);

// Stands in for WM_NCLBUTTONDOWN with HTCAPTION: asks the window manager to
// run its own move loop (_NET_WM_MOVERESIZE, move) for the pointer's button.
// False when no window manager offers that; the caller then moves the
// window itself with a PointerMoveLoop. The caller has given up its own
// pointer grab, and `press.time` is the time of the user's latest action.
bool request_window_move(Display* display, Window window, const PointerPress& press);
// Withdraws that request (_NET_WM_MOVERESIZE_CANCEL, and the missed release
// for window managers that ignore the cancel). For a release that reached
// us after the request: the window manager, which had not taken the pointer
// yet, would otherwise wait for a release that never comes and move the
// window with the pointer meanwhile.
void cancel_window_move(Display* display, Window window, const PointerPress& press);

// Without an EWMH window manager a stay-on-top window keeps itself above
// others: true when a window that covers part of `window` asks for no such
// place itself. Windows that also stay on top, and override-redirect ones
// (menus, tooltips), are left above it, so two such windows do not take
// turns. Stacking is judged among the root's children, by the frames that
// a window manager without EWMH may have put the windows in.
bool covered_by_ordinary_window(Display* display, Window window);

// Moves a top-level window with the pointer until every button is up.
class PointerMoveLoop {
 public:
  void begin(Display* display, Window window, const PointerPress& press);
  bool active() const { return display_ != nullptr; }
  // Takes the pointer events of the move; true when `event` was one.
  bool handle(const XEvent& event);

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  int start_x_root_ = 0;
  int start_y_root_ = 0;
  int start_left_ = 0;
  int start_top_ = 0;
};

}  // namespace platform

#pragma once

#include <X11/Xlib.h>

#include "platform/window_manager.h"

namespace platform {

// Stands in for the system's move loop that a press on a caption enters.
// The press becomes a move only once the pointer has strayed more than the
// drag threshold from it with the button still down, so a click never
// moves the window: a window manager may place a window anew at the end of
// every move it runs (fvwm snaps it to edges nearby), even a move without
// motion. The move is then the window manager's own (_NET_WM_MOVERESIZE)
// or, where none offers it, a PointerMoveLoop; either way the window ends
// where the pointer's whole way from the press takes it.
class CaptionDrag {
 public:
  // `threshold`: how many pixels the pointer may stray from the press, in
  // either direction, while the press is still a click.
  void press(Display* display, Window window, const PointerPress& press, int threshold);
  // Takes the pointer events of a press that may yet become a move and of
  // our own move; true when `event` was one and needs nothing else.
  bool handle(const XEvent& event);
  // Gives the pointer back, for a window that goes away.
  void abandon();

 private:
  enum class State {
    Idle,
    // The press holds the pointer until it is a move or the button is up.
    Pressed,
    // A move was asked of the window manager and its release has not
    // reached us.
    WindowManagerMove,
    OwnMove,
  };

  void start_move(const XEvent& motion);

  State state_ = State::Idle;
  Display* display_ = nullptr;
  Window window_ = 0;
  PointerPress press_;
  int threshold_ = 0;
  int start_left_ = 0;
  int start_top_ = 0;
  PointerMoveLoop move_loop_;
};

}  // namespace platform

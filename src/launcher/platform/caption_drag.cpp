#include "platform/caption_drag.h"

#include <cstdlib>

namespace platform {
namespace {

constexpr unsigned kButtonEvents = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;

}  // namespace

void CaptionDrag::press(Display* d, Window w, const PointerPress& press, int threshold) {
  abandon();
  // A press and its release may reach the server back to back, before we
  // see the press: that click is over, and it moved nothing.
  if (!button_down(d, press.button)) return;
  // The pointer is ours until the press is settled: its motion reaches us
  // wherever it goes, and so does its release.
  if (XGrabPointer(d, w, False, kButtonEvents, GrabModeAsync, GrabModeAsync, None, None, CurrentTime) != GrabSuccess) {
    return;
  }
  Window child = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &start_left_, &start_top_, &child);
  display_ = d;
  window_ = w;
  press_ = press;
  threshold_ = threshold;
  state_ = State::Pressed;
}

void CaptionDrag::start_move(const XEvent& motion) {
  const int x_root = motion.xmotion.x_root;
  const int y_root = motion.xmotion.y_root;
  if (button_down(display_, press_.button) && window_manager_supports(display_, "_NET_WM_MOVERESIZE")) {
    // The window manager moves the window from where the pointer is when
    // it takes over, and some take that place from the request, others
    // from the pointer itself: the window first goes the way already made,
    // so that both land where the pointer leads.
    XMoveWindow(display_, window_, start_left_ + x_root - press_.x_root, start_top_ + y_root - press_.y_root);
    release_capture(display_);
    press_ = {x_root, y_root, press_.button, motion.xmotion.time};
    request_window_move(display_, window_, press_);
    state_ = State::WindowManagerMove;
    return;
  }
  // No window manager to hand the move to, or the button came up meanwhile
  // (its release is queued behind this motion): the move is ours, counted
  // from the press.
  move_loop_.begin(display_, window_, press_);
  if (!move_loop_.active()) {
    release_capture(display_);
    state_ = State::Idle;
    return;
  }
  state_ = State::OwnMove;
  move_loop_.handle(motion);
}

bool CaptionDrag::handle(const XEvent& event) {
  switch (state_) {
    case State::Idle:
      return false;
    case State::Pressed:
      if (event.type == MotionNotify) {
        XEvent latest = event;
        while (XCheckTypedWindowEvent(display_, window_, MotionNotify, &latest)) {
        }
        if (std::abs(latest.xmotion.x_root - press_.x_root) > threshold_ ||
            std::abs(latest.xmotion.y_root - press_.y_root) > threshold_) {
          start_move(latest);
        }
        return true;
      }
      if (event.type == ButtonRelease && event.xbutton.button == press_.button) {
        // A click: the window stays where it is.
        abandon();
        return false;
      }
      return event.type == ButtonPress;  // further buttons while pressed do nothing else
    case State::WindowManagerMove:
      if (event.type == ButtonRelease && event.xbutton.button == press_.button) {
        // The button came up before the window manager took the pointer.
        state_ = State::Idle;
        cancel_window_move(display_, window_, press_);
      } else if (event.type == ButtonPress) {
        // The window manager's move, if it ever took the pointer, has ended.
        state_ = State::Idle;
      }
      return false;
    case State::OwnMove:
      if (move_loop_.handle(event)) {
        if (!move_loop_.active()) state_ = State::Idle;
        return true;
      }
      return false;
  }
  return false;
}

void CaptionDrag::abandon() {
  if (state_ == State::Pressed || state_ == State::OwnMove) release_capture(display_);
  move_loop_ = PointerMoveLoop();
  state_ = State::Idle;
}

}  // namespace platform

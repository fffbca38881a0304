#include "platform/window_manager.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace platform {
namespace {

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// A window property's value as the server holds it; empty (type 0) when
// the window or the property is missing.
class PropertyValue {
 public:
  PropertyValue(Display* d, Window w, Atom property, long longs, Atom wanted_type) {
    unsigned long after = 0;
    if (XGetWindowProperty(d, w, property, 0, longs, False, wanted_type, &type_, &format_, &count_, &after, &data_) !=
        Success) {
      type_ = 0;
      data_ = nullptr;
    }
  }
  ~PropertyValue() {
    if (data_ != nullptr) XFree(data_);
  }
  PropertyValue(const PropertyValue&) = delete;
  PropertyValue& operator=(const PropertyValue&) = delete;

  bool exists() const { return type_ != 0; }
  // The value's 32-bit items (which Xlib hands out as longs), when it is of `type`.
  const unsigned long* items(Atom type, unsigned long& count) const {
    count = type_ == type && format_ == 32 && data_ != nullptr ? count_ : 0;
    return reinterpret_cast<const unsigned long*>(data_);
  }

 private:
  Atom type_ = 0;
  int format_ = 0;
  unsigned long count_ = 0;
  unsigned char* data_ = nullptr;
};

// The window id in a WINDOW property, or 0.
Window window_property(Display* d, Window w, Atom property) {
  const PropertyValue value(d, w, property, 1, XA_WINDOW);
  unsigned long count = 0;
  const unsigned long* items = value.items(XA_WINDOW, count);
  return count == 1 ? static_cast<Window>(items[0]) : 0;
}

// An ATOM-list property of `w` holds `wanted`.
bool atom_list_holds(Display* d, Window w, Atom property, Atom wanted) {
  const PropertyValue value(d, w, property, 4096, XA_ATOM);
  unsigned long count = 0;
  const unsigned long* items = value.items(XA_ATOM, count);
  for (unsigned long i = 0; i < count; ++i) {
    if (items[i] == wanted) return true;
  }
  return false;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

bool window_manager_running(Display* d) {
  const Atom check = atom(d, "_NET_SUPPORTING_WM_CHECK");
  const Window child = window_property(d, DefaultRootWindow(d), check);
  if (child == 0) return false;
  // A window manager that died leaves the root property behind; its check
  // window is then gone (reading it fails) or no longer points at itself.
  XSync(d, False);
  auto* previous = XSetErrorHandler(ignore_errors);
  const Window self = window_property(d, child, check);
  XSync(d, False);
  XSetErrorHandler(previous);
  return self == child;
}

bool window_manager_supports(Display* d, const char* atom_name) {
  return window_manager_running(d) &&
         atom_list_holds(d, DefaultRootWindow(d), atom(d, "_NET_SUPPORTED"), atom(d, atom_name));
}

void request_no_decorations(Display* d, Window w) {
  // flags, functions, decorations, input mode, status: only "decorations: none".
  const long hints[5] = {2, 0, 0, 0, 0};
  const Atom motif = atom(d, "_MOTIF_WM_HINTS");
  XChangeProperty(d, w, motif, motif, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(hints), 5);
}

void request_stay_on_top(Display* d, Window w) {
  const Atom above = atom(d, "_NET_WM_STATE_ABOVE");
  XChangeProperty(d, w, atom(d, "_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&above), 1);
}

void set_titles(Display* d, Window w, const std::string& title) {
  // WM_NAME is Latin-1 by definition; the UTF-8 names carry any title.
  XStoreName(d, w, title.c_str());
  XSetIconName(d, w, title.c_str());
  const Atom utf8 = atom(d, "UTF8_STRING");
  const auto* bytes = reinterpret_cast<const unsigned char*>(title.data());
  const int length = static_cast<int>(title.size());
  XChangeProperty(d, w, atom(d, "_NET_WM_NAME"), utf8, 8, PropModeReplace, bytes, length);
  XChangeProperty(d, w, atom(d, "_NET_WM_ICON_NAME"), utf8, 8, PropModeReplace, bytes, length);
}

void set_icon(Display* d, Window w, int width, int height, const std::vector<std::uint32_t>& argb) {
  // Format-32 properties travel as longs in Xlib, whatever their size.
  std::vector<long> data;
  data.reserve(argb.size() + 2);
  data.push_back(width);
  data.push_back(height);
  for (const std::uint32_t p : argb) data.push_back(static_cast<long>(p));
  XChangeProperty(d, w, atom(d, "_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
}

void release_capture(Display* d) {
  XUngrabPointer(d, CurrentTime);
  XFlush(d);
}

bool button_down(Display* d, unsigned button) {
  if (button < 1 || button > 5) return false;
  Window root = 0;
  Window child = 0;
  int root_x = 0;
  int root_y = 0;
  int x = 0;
  int y = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &x, &y, &mask);
  return (mask & (Button1Mask << (button - 1))) != 0;
}

namespace {

void send_move_resize(Display* d, Window w, const PointerPress& press, long direction) {
  constexpr long kSourceApplication = 1;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = atom(d, "_NET_WM_MOVERESIZE");
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = press.x_root;
  ev.xclient.data.l[1] = press.y_root;
  ev.xclient.data.l[2] = direction;
  ev.xclient.data.l[3] = static_cast<long>(press.button);
  ev.xclient.data.l[4] = kSourceApplication;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(d);
}

}  // namespace

bool request_window_move(Display* d, Window w, const PointerPress& press) {
  if (!window_manager_supports(d, "_NET_WM_MOVERESIZE")) return false;
  // A window manager may stamp its pointer grab with the time of the last
  // event it saw (xfwm4 does): that may be older than our own grab, made
  // after the press, and the server refuses a grab stamped earlier than the
  // pointer's last one, so the move would never start. Publishing the time
  // of the user's latest action in the window, ours to do anyway, hands it
  // an event stamped now, ahead of the request.
  if (press.time != CurrentTime) {
    const long user_time = static_cast<long>(press.time);
    XChangeProperty(d, w, atom(d, "_NET_WM_USER_TIME"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&user_time), 1);
  }
  constexpr long kMove = 8;
  send_move_resize(d, w, press, kMove);
  return true;
}

void cancel_window_move(Display* d, Window w, const PointerPress& press) {
  constexpr long kCancel = 11;
  send_move_resize(d, w, press, kCancel);
  // Not every window manager knows the cancel (icewm ignores it); each ends
  // its move on the release of the button, so its frame is also handed the
  // release that it did not see. A window manager that has no move running
  // takes it for a stray release.
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
  if (children != nullptr) XFree(children);
  if (parent == 0 || parent == root) return;
  Window pointer_root = 0;
  Window child = 0;
  int x_root = press.x_root;
  int y_root = press.y_root;
  int x = 0;
  int y = 0;
  unsigned mask = 0;
  XQueryPointer(d, parent, &pointer_root, &child, &x_root, &y_root, &x, &y, &mask);
  XEvent ev{};
  ev.xbutton.type = ButtonRelease;
  ev.xbutton.window = parent;
  ev.xbutton.root = root;
  ev.xbutton.subwindow = w;
  ev.xbutton.time = CurrentTime;
  ev.xbutton.x = x;
  ev.xbutton.y = y;
  ev.xbutton.x_root = x_root;
  ev.xbutton.y_root = y_root;
  ev.xbutton.state = press.button >= 1 && press.button <= 5 ? (Button1Mask << (press.button - 1)) : 0u;
  ev.xbutton.button = press.button;
  ev.xbutton.same_screen = True;
  XSendEvent(d, parent, True, ButtonReleaseMask, &ev);
  XFlush(d);
}

namespace {

// The root's child that holds `w`: the frame that a reparenting window
// manager put it in, or `w` itself; 0 when `w` is gone.
Window top_level_of(Display* d, Window w) {
  for (;;) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
    if (children != nullptr) XFree(children);
    if (parent == 0 || parent == root) return w;
    w = parent;
  }
}

// The first window down `w`'s tree that a window manager marked with
// WM_STATE (the client in a frame), or 0.
Window find_client(Display* d, Window w, Atom wm_state) {
  if (PropertyValue(d, w, wm_state, 0, AnyPropertyType).exists()) return w;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) found = find_client(d, children[i], wm_state);
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

bool covered_by_ordinary_window(Display* d, Window w) {
  const Window root = DefaultRootWindow(d);
  const Atom state = atom(d, "_NET_WM_STATE");
  const Atom above = atom(d, "_NET_WM_STATE_ABOVE");
  const Atom wm_state = atom(d, "WM_STATE");
  // Other clients' windows may go at any moment: their errors are no fault
  // of ours.
  XSync(d, False);
  auto* previous = XSetErrorHandler(ignore_errors);
  // Stacking is among the root's children: a window manager without EWMH
  // (twm) may still have put each window, ours too, in a frame of its own.
  const Window mine_top = top_level_of(d, w);
  XWindowAttributes mine{};
  bool covered = false;
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (mine_top != 0 && XGetWindowAttributes(d, mine_top, &mine) &&
      XQueryTree(d, root, &root_return, &parent, &children, &count)) {
    unsigned i = 0;
    while (i < count && children[i] != mine_top) ++i;  // bottom to top
    for (++i; i < count && !covered; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable || a.override_redirect) continue;
      const bool overlaps = a.x < mine.x + mine.width + 2 * mine.border_width &&
                            mine.x < a.x + a.width + 2 * a.border_width &&
                            a.y < mine.y + mine.height + 2 * mine.border_width &&
                            mine.y < a.y + a.height + 2 * a.border_width;
      if (!overlaps) continue;
      // The wish to stay above is the client's, inside its frame if it has one.
      const Window client = find_client(d, children[i], wm_state);
      covered = !atom_list_holds(d, client != 0 ? client : children[i], state, above);
    }
    if (children != nullptr) XFree(children);
  }
  XSync(d, False);
  XSetErrorHandler(previous);
  return covered;
}

void PointerMoveLoop::begin(Display* d, Window w, const PointerPress& press) {
  Window child = 0;
  int x = 0;
  int y = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  const int rc = XGrabPointer(d, w, False, ButtonReleaseMask | PointerMotionMask, GrabModeAsync, GrabModeAsync, None,
                              None, CurrentTime);
  if (rc != GrabSuccess) return;
  display_ = d;
  window_ = w;
  start_x_root_ = press.x_root;
  start_y_root_ = press.y_root;
  start_left_ = x;
  start_top_ = y;
}

bool PointerMoveLoop::handle(const XEvent& event) {
  if (!active()) return false;
  if (event.type == MotionNotify) {
    // Only the latest position matters; skip the motion queued behind it.
    XEvent latest = event;
    while (XCheckTypedWindowEvent(display_, window_, MotionNotify, &latest)) {
    }
    XMoveWindow(display_, window_, start_left_ + latest.xmotion.x_root - start_x_root_,
                start_top_ + latest.xmotion.y_root - start_y_root_);
    return true;
  }
  if (event.type == ButtonRelease) {
    const unsigned held = event.xbutton.state & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
    const unsigned button = event.xbutton.button;
    const unsigned released = (button >= 1 && button <= 5) ? (Button1Mask << (button - 1)) : 0u;
    XMoveWindow(display_, window_, start_left_ + event.xbutton.x_root - start_x_root_,
                start_top_ + event.xbutton.y_root - start_y_root_);
    if ((held & ~released) == 0) {
      XUngrabPointer(display_, CurrentTime);
      XFlush(display_);
      display_ = nullptr;
    }
    return true;
  }
  return event.type == ButtonPress;  // further buttons during the move do nothing else
}

}  // namespace platform

#pragma once

#include <X11/Xlib.h>

// Where a window centred "on the screen" goes, in place of the Windows
// primary monitor.
namespace platform {

struct Area {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// The monitor that the X server reports as primary (RandR 1.5 monitors),
// else the first monitor it reports, else the whole X screen `screen`.
Area primary_monitor(Display* display, int screen);

// The whole X screen `screen`: the desktop across every monitor.
Area whole_screen(Display* display, int screen);

}  // namespace platform

/*
 * Finds the area of the primary monitor through RandR, falling back to the whole X screen when the
 * server lacks RandR 1.5 or reports nothing usable.
 */
#include "platform/monitors.h"

#include <X11/extensions/Xrandr.h>

namespace platform {

Area whole_screen(Display* d, int screen) { return {0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)}; }

Area primary_monitor(Display* d, int screen) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // Monitors came with RandR 1.5; an older server has only the screen.
  if (!XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor) ||
      (major < 1 || (major == 1 && minor < 5))) {
    return whole_screen(d, screen);
  }
  int count = 0;
  // True asks for active monitors only.
  XRRMonitorInfo* monitors = XRRGetMonitors(d, RootWindow(d, screen), True, &count);
  if (monitors == nullptr) return whole_screen(d, screen);
  Area area = whole_screen(d, screen);
  int chosen = -1;
  for (int i = 0; i < count && chosen < 0; ++i) {
    if (monitors[i].primary) chosen = i;
  }
  // With no monitor marked primary, the first reported one stands in.
  if (chosen < 0 && count > 0) chosen = 0;
  // A monitor of zero width or height leaves the whole-screen area.
  if (chosen >= 0 && monitors[chosen].width > 0 && monitors[chosen].height > 0) {
    area = {monitors[chosen].x, monitors[chosen].y, monitors[chosen].width, monitors[chosen].height};
  }
  XRRFreeMonitors(monitors);
  return area;
}

}  // namespace platform

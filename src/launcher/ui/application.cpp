/*
 * Owns the X connection and the forms, and drives them: initialize opens the display, add_form
 * loads each form's description, and run shows the main form and loops. When no events are queued,
 * the loop repaints dirty forms and flushes. While a shown form is not yet mapped, it polls the
 * connection with a timeout so that check_mapped runs between events.
 */
#include "ui/application.h"

#include <X11/Xresource.h>
#include <fcntl.h>
#include <poll.h>

#include <cstdlib>
#include <stdexcept>

#include "ui/form.h"
#include "ui/resources.h"

namespace ui {

namespace {
// Milliseconds between checks while a form waits to be mapped.
constexpr int kMapCheckMs = 250;
}  // namespace

Application::Application() = default;

Application::~Application() {
  // Forms are destroyed while the display connection is still open.
  forms_.clear();
  if (display_ != nullptr) XCloseDisplay(display_);
}

void Application::initialize() {
  if (display_ != nullptr) return;
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) throw std::runtime_error("cannot open the X display");
  // Programs we start must not inherit our display connection.
  fcntl(ConnectionNumber(display_), F_SETFD, FD_CLOEXEC);
  if (const Resource* r = find_resource("icon.png")) icon_ = decode_png(r->data, r->size);
}

void Application::set_title(const std::string& title) { title_ = title; }

void Application::add_form(std::unique_ptr<Form> form) {
  Form* f = form.get();
  forms_.push_back(std::move(form));
  if (main_form_ == nullptr) main_form_ = f;
  f->load_description();
}

// Example: Xft.dpi 144.4 gives 144; a value outside 48 to 480, or a desktop with no resource
// string, leaves 96.
int Application::screen_pixels_per_inch() const {
  if (display_ == nullptr) return 96;
  const char* text = XResourceManagerString(display_);
  if (text == nullptr) return 96;
  XrmInitialize();
  XrmDatabase db = XrmGetStringDatabase(text);
  if (db == nullptr) return 96;
  int ppi = 96;
  char* type = nullptr;
  XrmValue value{};
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr) {
    const double dpi = std::atof(value.addr);
    if (dpi >= 48 && dpi <= 480) ppi = static_cast<int>(dpi + 0.5);
  }
  XrmDestroyDatabase(db);
  return ppi;
}

void Application::run() {
  if (main_form_ == nullptr || display_ == nullptr) return;
  main_form_->show();
  XEvent event;
  while (!terminated_) {
    if (XPending(display_) == 0) {
      bool unseen = false;
      for (const auto& f : forms_) {
        if (f->dirty()) f->paint();
        unseen = unseen || f->waiting_for_map();
      }
      XFlush(display_);
      if (unseen) {
        // Wake up now and then until every shown form is on the screen.
        pollfd connection{ConnectionNumber(display_), POLLIN, 0};
        if (poll(&connection, 1, kMapCheckMs) == 0) {
          for (const auto& f : forms_) f->check_mapped();
          continue;
        }
      }
    }
    // XNextEvent blocks; an event for a window that no form owns is dropped.
    XNextEvent(display_, &event);
    for (const auto& f : forms_) {
      if (f->handle() == event.xany.window) {
        f->handle_event(event);
        break;
      }
    }
  }
  // Sends any requests still queued before run returns.
  XSync(display_, False);
}

}  // namespace ui

#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <string>
#include <vector>

#include "ui/bitmap.h"

namespace ui {

class Form;

// The application object: the display connection, the title, the forms it
// owns (the first one created is the main form) and the message loop.
class Application {
 public:
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Opens the display named by $DISPLAY and reads the application icon
  // ("icon.png"). Throws when there is no display.
  void initialize();

  const std::string& title() const { return title_; }
  void set_title(const std::string& title);

  // Creates a form owned by the application, from its description.
  template <class T>
  void create_form(T*& reference) {
    auto form = std::make_unique<T>(*this);
    reference = form.get();
    add_form(std::move(form));
  }

  Form* main_form() const { return main_form_; }
  // Shows the main form and dispatches events until it closes.
  void run();
  void terminate() { terminated_ = true; }
  bool terminated() const { return terminated_; }

  Display* display() const { return display_; }
  const Bitmap& icon() const { return icon_; }
  // The desktop's dots per inch (Xft.dpi), 96 when the desktop sets none.
  int screen_pixels_per_inch() const;

 private:
  void add_form(std::unique_ptr<Form> form);

  Display* display_ = nullptr;
  std::string title_;
  Bitmap icon_;
  std::vector<std::unique_ptr<Form>> forms_;
  Form* main_form_ = nullptr;
  bool terminated_ = false;
};

}  // namespace ui

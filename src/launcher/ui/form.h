#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "platform/caption_drag.h"
#include "platform/window_manager.h"
#include "ui/component.h"

namespace ui {

class Application;

struct Font {
  std::string charset = "DEFAULT_CHARSET";
  std::uint32_t color = 0;
  int height = -11;
  std::string name = "Tahoma";
  std::vector<std::string> style;
};

// A top-level window built from its window description, the resource named
// after its class in upper case ("TFRMMAIN" for TfrmMain). A derived form
// publishes its component fields and handlers in its constructor; the
// description then creates the components, binds them to those fields and
// hooks up the handlers it names.
class Form : public Component {
 public:
  enum class BorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
  enum class FormStyle { fsNormal, fsStayOnTop };
  enum class Position { poDesigned, poScreenCenter, poDesktopCenter };

  Form(Application& application, std::string class_name);
  ~Form() override;

  Application& application() const { return application_; }
  const std::string& class_name() const { return class_name_; }

  // Reads the form's own description resource. Throws on a description
  // that does not fit the class (unknown property, missing field, ...).
  void load_description();
  // The same from a given text; for forms whose text is not a resource.
  void load_description(std::string_view text);

  void show();
  // Shown, but its window has not reached the screen yet.
  bool waiting_for_map() const { return window_ != 0 && !closed_ && !mapped_once_; }
  // Asks again for a map that went unanswered for a while: a window manager
  // that is still starting up may drop the first request.
  void check_mapped();
  void close();
  bool closed() const { return closed_; }

  // The form's window, once shown.
  Window handle() const { return window_; }
  void invalidate() { dirty_ = true; }
  bool dirty() const { return dirty_ && window_ != 0; }
  void paint();
  // Draws the client area as it would show, without a window.
  void paint_to(Canvas& canvas);
  void handle_event(XEvent& event);

  // Gives up the mouse capture of the control and the pointer grab.
  void release_capture();
  // As a press on a caption: once the pointer strays past the drag
  // threshold, the window manager (or we) move the window with the pointer
  // while the button that was pressed last stays down.
  void send_caption_press();

  int client_width() const { return client_width_; }
  int client_height() const { return client_height_; }
  const std::string& caption() const { return caption_; }
  BorderStyle border_style() const { return border_style_; }
  FormStyle form_style() const { return form_style_; }
  Position position() const { return position_; }
  std::uint32_t color() const { return color_; }
  const Font& font() const { return font_; }
  int pixels_per_inch() const { return pixels_per_inch_; }
  int text_height() const { return text_height_; }

  bool set_property(const Property& p, Loader& loader) override;

 protected:
  template <class T>
  void publish_field(const std::string& name, T*& field) {
    fields_[name] = [&field](Component* c) {
      field = dynamic_cast<T*>(c);
      return field != nullptr;
    };
  }
  template <class F>
  void publish_method(const std::string& name, void (F::*method)(Component*)) {
    methods_[name] = NotifyEvent([this, method](Component* sender) { (static_cast<F*>(this)->*method)(sender); });
  }
  template <class F>
  void publish_method(const std::string& name, void (F::*method)(Component*, MouseButton, ShiftState, int, int)) {
    methods_[name] = MouseEvent([this, method](Component* sender, MouseButton b, ShiftState s, int x, int y) {
      (static_cast<F*>(this)->*method)(sender, b, s, x, y);
    });
  }

 private:
  friend class DescriptionLoader;
  using Method = std::variant<NotifyEvent, MouseEvent>;

  void realign();
  void scale_by(int multiplier, int divider);
  Control* control_at(int x, int y) const;
  void set_hover(Control* control);
  void update_cursor();
  void route_pointer(XEvent& event);
  void put_image(const Canvas& canvas);
  void map_at_position();

  Application& application_;
  std::string class_name_;
  std::map<std::string, std::function<bool(Component*)>> fields_;
  std::map<std::string, Method> methods_;

  std::string caption_;
  BorderStyle border_style_ = BorderStyle::bsSizeable;
  FormStyle form_style_ = FormStyle::fsNormal;
  Position position_ = Position::poDesigned;
  int design_left_ = 0;
  int design_top_ = 0;
  int client_width_ = 0;
  int client_height_ = 0;
  std::uint32_t color_ = 0xF0F0F0;
  Font font_;
  int pixels_per_inch_ = 96;
  int text_height_ = 13;
  bool scaled_ = true;

  Window window_ = 0;
  GC gc_ = nullptr;
  int left_ = 0;  // where show() put the window
  int top_ = 0;
  bool mapped_once_ = false;
  std::chrono::steady_clock::time_point map_requested_;
  bool dirty_ = true;
  bool closed_ = false;
  Control* capture_ = nullptr;
  Control* hover_ = nullptr;
  Cursor shown_cursor_ = Cursor::Default;
  bool cursor_set_ = false;
  platform::PointerPress last_press_;
  platform::CaptionDrag caption_drag_;
  // How far a press on the caption may stray before it moves the window.
  int drag_threshold_ = 0;
  Atom wm_delete_window_ = 0;
};

}  // namespace ui

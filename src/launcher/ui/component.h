#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/bitmap.h"
#include "ui/canvas.h"
#include "ui/form_description.h"

namespace ui {

class Component;
class Form;

enum class MouseButton { Left, Right, Middle };

// The class library's shift state: modifier keys and the mouse buttons held.
enum ShiftFlag : unsigned {
  ssShift = 1u << 0,
  ssAlt = 1u << 1,
  ssCtrl = 1u << 2,
  ssLeft = 1u << 3,
  ssRight = 1u << 4,
  ssMiddle = 1u << 5,
};
using ShiftState = unsigned;

using NotifyEvent = std::function<void(Component* sender)>;
using MouseEvent = std::function<void(Component* sender, MouseButton button, ShiftState shift, int x, int y)>;

// Cursor values of the class library.
enum class Cursor { Default, Arrow, HandPoint, IBeam, Cross, SizeAll };

// What a component needs from the description reader while its properties
// are set: the form's published handlers, embedded pictures, and references
// to components that may be described further down.
class Loader {
 public:
  virtual ~Loader() = default;
  virtual NotifyEvent notify_event(const Property& p) = 0;
  virtual MouseEvent mouse_event(const Property& p) = 0;
  virtual Bitmap picture(const Property& p) = 0;
  virtual void refer(const Property& p, std::function<bool(Component*)> assign) = 0;
  // Throws std::runtime_error naming the line and the property.
  [[noreturn]] void bad_value(const Property& p, const std::string& why);
};

// Readers of property values; they call loader.bad_value on a wrong kind.
long long int_value(const Property& p, Loader& loader);
bool bool_value(const Property& p, Loader& loader);
const std::string& ident_value(const Property& p, Loader& loader);
const std::string& string_value(const Property& p, Loader& loader);
Cursor cursor_value(const Property& p, Loader& loader);
// A colour as 0x00RRGGBB, from a colour name (clBtnFace, ...) or a number
// in the class library's 0x00BBGGRR order.
std::uint32_t color_value(const Property& p, Loader& loader);

// Every component is owned by one owner (here: the form), which destroys it.
class Component {
 public:
  explicit Component(Component* owner);
  virtual ~Component();
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  const std::string& name() const { return name_; }
  void set_name(const std::string& name) { name_ = name; }
  Component* owner() const { return owner_; }
  Component* find_component(const std::string& name) const;
  const std::vector<std::unique_ptr<Component>>& components() const { return components_; }
  // Takes ownership of a component created with this one as its owner.
  Component* insert(std::unique_ptr<Component> child);

  // Sets one described property; false when the class has none of that name.
  virtual bool set_property(const Property& p, Loader& loader);
  // Called once every component of the description exists.
  virtual void loaded() {}

 private:
  Component* owner_;
  std::string name_;
  std::vector<std::unique_ptr<Component>> components_;
  int design_left_ = 0;  // where a non-visual component sat in the designer
  int design_top_ = 0;
};

// A windowless control: it lives in its form's window, draws on the form's
// canvas and gets the mouse events of its rectangle.
class Control : public Component {
 public:
  enum class Align { alNone, alClient };

  explicit Control(Component* owner) : Component(owner) {}

  Form* parent() const { return parent_; }
  void set_parent(Form* parent) { parent_ = parent; }

  Rect bounds() const { return {left_, top_, left_ + width_, top_ + height_}; }
  void set_bounds(int left, int top, int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  Align align() const { return align_; }
  bool visible() const { return visible_; }
  bool enabled() const { return enabled_; }
  Cursor cursor() const { return cursor_; }
  bool mouse_in_control() const { return mouse_in_; }

  void invalidate();

  bool set_property(const Property& p, Loader& loader) override;

  virtual void paint(Canvas& canvas) = 0;
  virtual void mouse_down(MouseButton button, ShiftState shift, int x, int y) {}
  virtual void mouse_move(ShiftState shift, int x, int y) {}
  virtual void mouse_up(MouseButton button, ShiftState shift, int x, int y) {}
  virtual void mouse_enter() { mouse_in_ = true; }
  virtual void mouse_leave() { mouse_in_ = false; }

 protected:
  Rect client_rect() const { return {0, 0, width_, height_}; }

 private:
  Form* parent_ = nullptr;
  int left_ = 0;
  int top_ = 0;
  int width_ = 0;
  int height_ = 0;
  Align align_ = Align::alNone;
  bool visible_ = true;
  bool enabled_ = true;
  bool mouse_in_ = false;
  Cursor cursor_ = Cursor::Default;
};

}  // namespace ui

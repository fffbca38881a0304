/*
 * Turns the description's property values into typed values and applies the properties common to
 * components and controls. Each helper checks the value's kind and otherwise calls
 * Loader::bad_value, which throws with the line and property name, so no helper returns a value of
 * the wrong kind. set_property answers true for the names it takes. Action's version falls back to
 * Component's, while Control's returns false for names it does not take.
 */
#include "ui/component.h"

#include <map>
#include <stdexcept>

#include "ui/form.h"

namespace ui {

void Loader::bad_value(const Property& p, const std::string& why) {
  throw std::runtime_error("window description, line " + std::to_string(p.line) + ": " + p.name + ": " + why);
}

long long int_value(const Property& p, Loader& loader) {
  if (p.value.kind != PropertyValue::Kind::Integer) loader.bad_value(p, "a number is expected");
  return p.value.integer;
}

bool bool_value(const Property& p, Loader& loader) {
  if (p.value.kind == PropertyValue::Kind::Identifier) {
    if (p.value.text == "True") return true;
    if (p.value.text == "False") return false;
  }
  // bad_value always throws, so control never falls off the end here.
  loader.bad_value(p, "True or False is expected");
}

const std::string& ident_value(const Property& p, Loader& loader) {
  if (p.value.kind != PropertyValue::Kind::Identifier) loader.bad_value(p, "a name is expected");
  return p.value.text;
}

const std::string& string_value(const Property& p, Loader& loader) {
  if (p.value.kind != PropertyValue::Kind::String) loader.bad_value(p, "a string is expected");
  return p.value.text;
}

Cursor cursor_value(const Property& p, Loader& loader) {
  static const std::map<std::string, Cursor> names = {
      {"crDefault", Cursor::Default}, {"crArrow", Cursor::Arrow}, {"crHandPoint", Cursor::HandPoint},
      {"crIBeam", Cursor::IBeam},     {"crCross", Cursor::Cross}, {"crSizeAll", Cursor::SizeAll},
  };
  const auto it = names.find(ident_value(p, loader));
  if (it == names.end()) loader.bad_value(p, "unknown cursor");
  return it->second;
}

std::uint32_t color_value(const Property& p, Loader& loader) {
  // System colours as a current desktop draws them.
  static const std::map<std::string, std::uint32_t> names = {
      {"clBtnFace", 0xF0F0F0},   {"clWindow", 0xFFFFFF}, {"clWindowText", 0x000000}, {"clBtnText", 0x000000},
      {"clBtnShadow", 0xA0A0A0}, {"clBtnHighlight", 0xFFFFFF}, {"clBlack", 0x000000}, {"clWhite", 0xFFFFFF},
      {"clSilver", 0xC0C0C0},    {"clGray", 0x808080},
  };
  if (p.value.kind == PropertyValue::Kind::Integer) {
    // Numeric colours carry red in the low byte; the swap gives 0x00RRGGBB, so 0x0000FF becomes
    // 0xFF0000.
    const auto bgr = static_cast<std::uint32_t>(p.value.integer);
    if (p.value.integer < 0 || bgr > 0xFFFFFF) loader.bad_value(p, "colour out of range");
    return ((bgr & 0xFF) << 16) | (bgr & 0xFF00) | ((bgr >> 16) & 0xFF);
  }
  const auto it = names.find(ident_value(p, loader));
  if (it == names.end()) loader.bad_value(p, "unknown colour");
  return it->second;
}

Component::Component(Component* owner) : owner_(owner) {}

Component::~Component() {
  // Later components may refer to earlier ones: destroy in reverse order.
  while (!components_.empty()) components_.pop_back();
}

// Searches direct children only and returns the first match when names repeat; null when none
// matches.
Component* Component::find_component(const std::string& name) const {
  for (const auto& c : components_) {
    if (c->name() == name) return c.get();
  }
  return nullptr;
}

// Only Left and Top are taken here, into the design position; any other name returns false.
bool Component::set_property(const Property& p, Loader& loader) {
  if (p.name == "Left") {
    design_left_ = static_cast<int>(int_value(p, loader));
    return true;
  }
  if (p.name == "Top") {
    design_top_ = static_cast<int>(int_value(p, loader));
    return true;
  }
  return false;
}

Component* Component::insert(std::unique_ptr<Component> child) {
  components_.push_back(std::move(child));
  return components_.back().get();
}

// Negative sizes are stored as zero, and the change is passed up the parent chain for repainting.
void Control::set_bounds(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  width_ = width < 0 ? 0 : width;
  height_ = height < 0 ? 0 : height;
  invalidate();
}

void Control::invalidate() {
  // Each level passes the request up; a control with no parent ends the chain.
  if (parent_ != nullptr) parent_->invalidate();
}

bool Control::set_property(const Property& p, Loader& loader) {
  if (p.name == "Left") {
    // Values from the description are stored as read, without the clamping or invalidating that
    // set_bounds does.
    left_ = static_cast<int>(int_value(p, loader));
  } else if (p.name == "Top") {
    top_ = static_cast<int>(int_value(p, loader));
  } else if (p.name == "Width") {
    width_ = static_cast<int>(int_value(p, loader));
  } else if (p.name == "Height") {
    height_ = static_cast<int>(int_value(p, loader));
  } else if (p.name == "Align") {
    const std::string& a = ident_value(p, loader);
    if (a == "alNone") {
      align_ = Align::alNone;
    } else if (a == "alClient") {
      align_ = Align::alClient;
    } else {
      // Any other alignment, such as alTop, throws.
      loader.bad_value(p, "only alNone and alClient are laid out");
    }
  } else if (p.name == "Visible") {
    visible_ = bool_value(p, loader);
  } else if (p.name == "Enabled") {
    enabled_ = bool_value(p, loader);
  } else if (p.name == "Cursor") {
    cursor_ = cursor_value(p, loader);
  } else {
    // Names that Control does not take are not passed on to Component; Left and Top were already
    // taken above into the control's own position.
    return false;
  }
  return true;
}

}  // namespace ui

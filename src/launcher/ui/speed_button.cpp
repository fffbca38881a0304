/*
 * Paints a windowless button with a raised or sunken one-pixel frame and a colour-keyed glyph, and
 * turns a left press and release inside it into a click. mouse_down starts tracking, mouse_move
 * flips the pressed look as the pointer leaves or returns, and mouse_up clicks only when the
 * button is released inside. down_ drives both the frame colours and the glyph's one-pixel shift.
 */
#include "ui/speed_button.h"

#include "ui/action.h"

namespace ui {
namespace {

constexpr std::uint32_t kHighlight = 0xFFFFFF;
constexpr std::uint32_t kShadow = 0xA0A0A0;
constexpr std::uint32_t kFace = 0xF0F0F0;

// The top and left edges take the first colour and the bottom and right edges the second, each one
// pixel wide inside r.
void draw_edge(Canvas& c, const Rect& r, std::uint32_t top_left, std::uint32_t bottom_right) {
  c.fill_rect({r.left, r.top, r.right, r.top + 1}, top_left);
  c.fill_rect({r.left, r.top, r.left + 1, r.bottom}, top_left);
  c.fill_rect({r.left, r.bottom - 1, r.right, r.bottom}, bottom_right);
  c.fill_rect({r.right - 1, r.top, r.right, r.bottom}, bottom_right);
}

}  // namespace

void SpeedButton::glyph_position(int& x, int& y) const {
  // The class library's layout for a glyph without caption: centred, with
  // division truncating toward zero, so a glyph 2 pixels larger than the
  // button starts one pixel left of it and is clipped on both sides.
  x = (width() - glyph_.width) / 2;
  // With height 22 and a glyph of 17, (5+1)/2 gives y = 3, while width 22 gives x = 5/2 = 2. So
  // odd vertical slack puts the extra pixel above the glyph, and odd horizontal slack puts it to
  // the right.
  y = (height() - glyph_.height + 1) / 2;
  if (down_) {
    ++x;
    ++y;
  }
}

void SpeedButton::click() {
  // An OnClick handler takes precedence; the Action runs only when no handler is set.
  if (on_click) {
    on_click(this);
  } else if (action_ != nullptr) {
    action_->execute();
  }
}

bool SpeedButton::set_property(const Property& p, Loader& loader) {
  if (p.name == "Flat") {
    flat_ = bool_value(p, loader);
  } else if (p.name == "Transparent") {
    transparent_ = bool_value(p, loader);
  } else if (p.name == "Glyph.Resource") {
    glyph_ = loader.picture(p);
  } else if (p.name == "Action") {
    // The callback stores the referenced component as the action and returns false when that
    // component is not an Action.
    loader.refer(p, [this](Component* c) {
      action_ = dynamic_cast<Action*>(c);
      return action_ != nullptr;
    });
  } else if (p.name == "OnClick") {
    on_click = loader.notify_event(p);
  } else {
    return Control::set_property(p, loader);
  }
  return true;
}

void SpeedButton::paint(Canvas& canvas) {
  const Rect r = client_rect();
  if (!transparent_) canvas.fill_rect(r, kFace);
  if (!flat_) {
    draw_edge(canvas, r, down_ ? kShadow : kHighlight, down_ ? kHighlight : kShadow);
  } else if (down_ || (mouse_in_control() && enabled())) {
    draw_edge(canvas, r, down_ ? kShadow : kHighlight, down_ ? kHighlight : kShadow);
  }
  if (glyph_.empty()) return;
  int x = 0;
  int y = 0;
  glyph_position(x, y);
  // The glyph's bottom-left pixel gives the key colour, which is not drawn.
  canvas.draw_keyed(x, y, glyph_, glyph_.at(0, glyph_.height - 1));
}

void SpeedButton::mouse_down(MouseButton button, ShiftState shift, int x, int y) {
  if (button != MouseButton::Left || !enabled()) return;
  down_ = true;
  dragging_ = true;
  invalidate();
}

void SpeedButton::mouse_move(ShiftState shift, int x, int y) {
  if (!dragging_) return;
  const bool inside = client_rect().contains(x, y);
  if (inside != down_) {
    down_ = inside;
    invalidate();
  }
}

void SpeedButton::mouse_up(MouseButton button, ShiftState shift, int x, int y) {
  if (!dragging_ || button != MouseButton::Left) return;
  dragging_ = false;
  // down_ is cleared and the repaint requested before click runs, so the handler sees the button
  // already released.
  const bool do_click = client_rect().contains(x, y);
  down_ = false;
  invalidate();
  if (do_click) click();
}

void SpeedButton::mouse_enter() {
  Control::mouse_enter();
  if (flat_) invalidate();
}

void SpeedButton::mouse_leave() {
  Control::mouse_leave();
  if (flat_) invalidate();
}

}  // namespace ui

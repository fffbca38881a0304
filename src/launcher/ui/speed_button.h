#pragma once

#include "ui/component.h"

namespace ui {

class Action;

// A windowless picture button. Flat: no frame until the pointer is over it.
// Transparent: only its glyph is drawn, with the glyph's bottom-left pixel
// colour left out, so what lies beneath shows around it.
class SpeedButton : public Control {
 public:
  explicit SpeedButton(Component* owner) : Control(owner) {}

  NotifyEvent on_click;

  Action* action() const { return action_; }
  void set_action(Action* action) { action_ = action; }
  const Bitmap& glyph() const { return glyph_; }
  bool down() const { return down_; }
  // Where the glyph's top-left corner lands, in the button's coordinates.
  void glyph_position(int& x, int& y) const;

  void click();

  bool set_property(const Property& p, Loader& loader) override;
  void paint(Canvas& canvas) override;
  void mouse_down(MouseButton button, ShiftState shift, int x, int y) override;
  void mouse_move(ShiftState shift, int x, int y) override;
  void mouse_up(MouseButton button, ShiftState shift, int x, int y) override;
  void mouse_enter() override;
  void mouse_leave() override;

 private:
  Bitmap glyph_;
  Action* action_ = nullptr;
  bool flat_ = false;
  bool transparent_ = true;
  bool down_ = false;
  bool dragging_ = false;
};

}  // namespace ui

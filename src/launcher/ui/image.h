#pragma once

#include "ui/component.h"

namespace ui {

// Shows a picture; stretched over its whole rectangle when Stretch is set.
class Image : public Control {
 public:
  explicit Image(Component* owner) : Control(owner) {}

  MouseEvent on_mouse_down;

  const Bitmap& picture() const { return picture_; }
  void set_picture(Bitmap picture);
  // The rectangle the picture is drawn into, in the control's coordinates.
  Rect dest_rect() const;

  bool set_property(const Property& p, Loader& loader) override;
  void paint(Canvas& canvas) override;
  void mouse_down(MouseButton button, ShiftState shift, int x, int y) override;

 private:
  Bitmap picture_;
  bool auto_size_ = false;
  bool center_ = false;
  bool stretch_ = false;
};

}  // namespace ui

/*
 * Draws a bitmap picture inside a control, placed according to the Stretch and Center flags read
 * from a window description, and passes mouse presses to an optional handler.
 */
#include "ui/image.h"

namespace ui {

void Image::set_picture(Bitmap picture) {
  picture_ = std::move(picture);
  // An aligned control gets its size back from the form's layout afterwards.
  if (auto_size_ && !picture_.empty()) set_bounds(bounds().left, bounds().top, picture_.width, picture_.height);
  invalidate();
}

Rect Image::dest_rect() const {
  // When stretched or without a picture it fills the client rectangle; otherwise the picture keeps
  // its own size. Centring can give negative offsets: a width of 100 with a 140-pixel picture
  // gives x = -20.
  if (stretch_ || picture_.empty()) return client_rect();
  if (center_) {
    const int x = (width() - picture_.width) / 2;
    const int y = (height() - picture_.height) / 2;
    return {x, y, x + picture_.width, y + picture_.height};
  }
  return {0, 0, picture_.width, picture_.height};
}

bool Image::set_property(const Property& p, Loader& loader) {
  if (p.name == "AutoSize") {
    auto_size_ = bool_value(p, loader);
  } else if (p.name == "Center") {
    center_ = bool_value(p, loader);
  } else if (p.name == "Stretch") {
    stretch_ = bool_value(p, loader);
  } else if (p.name == "Picture.Resource") {
    set_picture(loader.picture(p));
  } else if (p.name == "OnMouseDown") {
    on_mouse_down = loader.mouse_event(p);
  } else {
    // Names this class does not handle go to Control, and its result is returned.
    return Control::set_property(p, loader);
  }
  return true;
}

void Image::paint(Canvas& canvas) { canvas.stretch_draw(dest_rect(), picture_); }

void Image::mouse_down(MouseButton button, ShiftState shift, int x, int y) {
  if (on_mouse_down) on_mouse_down(this, button, shift, x, y);
}

}  // namespace ui

#pragma once

#include <cstdint>
#include <vector>

#include "ui/bitmap.h"

namespace ui {

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;   // exclusive
  int bottom = 0;  // exclusive

  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
  bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  Rect intersect(const Rect& o) const;
};

// An off-screen 0x00RRGGBB surface that the controls draw on; the form puts
// it on its window in one piece, so nothing flickers.
class Canvas {
 public:
  Canvas(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  const std::vector<std::uint32_t>& pixels() const { return pixels_; }
  std::uint32_t pixel(int x, int y) const { return pixels_[static_cast<std::size_t>(y) * width_ + x]; }

  // Drawing is clipped to `clip` and shifted by its own origin: a control
  // draws in its own coordinates.
  void set_clip(const Rect& clip) { clip_ = clip.intersect({0, 0, width_, height_}); }
  void set_origin(int x, int y) {
    origin_x_ = x;
    origin_y_ = y;
  }

  void fill_rect(const Rect& r, std::uint32_t rgb);
  // Nearest-neighbour stretch of the whole bitmap onto `dest`; alpha is ignored.
  void stretch_draw(const Rect& dest, const Bitmap& bmp);
  // Draws the bitmap at (x, y) leaving out every pixel of colour `key`.
  void draw_keyed(int x, int y, const Bitmap& bmp, std::uint32_t key);

 private:
  int width_;
  int height_;
  std::vector<std::uint32_t> pixels_;
  Rect clip_;
  int origin_x_ = 0;
  int origin_y_ = 0;
};

}  // namespace ui

/*
 * Draws into the off-screen pixel buffer. Each operation shifts its rectangle by the origin,
 * intersects it with the clip and writes only inside that, stripping alpha so the buffer holds
 * 0x00RRGGBB.
 */
#include "ui/canvas.h"

#include <algorithm>

namespace ui {

Rect Rect::intersect(const Rect& o) const {
  // Disjoint rectangles give an empty result, with right at or below left, and the drawing loops
  // below then write nothing.
  return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
}

// Negative sizes become zero, and the clip starts as the whole surface.
Canvas::Canvas(int width, int height)
    : width_(std::max(width, 0)), height_(std::max(height, 0)),
      pixels_(static_cast<std::size_t>(width_) * height_, 0), clip_{0, 0, width_, height_} {}

void Canvas::fill_rect(const Rect& r, std::uint32_t rgb) {
  const Rect d = Rect{r.left + origin_x_, r.top + origin_y_, r.right + origin_x_, r.bottom + origin_y_}.intersect(clip_);
  for (int y = d.top; y < d.bottom; ++y) {
    std::fill_n(&pixels_[static_cast<std::size_t>(y) * width_ + d.left], d.width(), rgb & 0xFFFFFFu);
  }
}

void Canvas::stretch_draw(const Rect& dest, const Bitmap& bmp) {
  if (bmp.empty() || dest.empty()) return;
  const Rect full{dest.left + origin_x_, dest.top + origin_y_, dest.right + origin_x_, dest.bottom + origin_y_};
  // Source positions are measured from the unclipped rectangle, so a partly hidden picture keeps
  // its scale and place.
  const Rect d = full.intersect(clip_);
  for (int y = d.top; y < d.bottom; ++y) {
    // Sampled at pixel centres, so a one-pixel stretch repeats a column in
    // the middle rather than at the edge.
    const int sy = static_cast<int>((2LL * (y - full.top) + 1) * bmp.height / (2LL * full.height()));
    for (int x = d.left; x < d.right; ++x) {
      const int sx = static_cast<int>((2LL * (x - full.left) + 1) * bmp.width / (2LL * full.width()));
      pixels_[static_cast<std::size_t>(y) * width_ + x] = bmp.at(sx, sy) & 0xFFFFFFu;
    }
  }
}

void Canvas::draw_keyed(int x, int y, const Bitmap& bmp, std::uint32_t key) {
  const Rect full{x + origin_x_, y + origin_y_, x + origin_x_ + bmp.width, y + origin_y_ + bmp.height};
  const Rect d = full.intersect(clip_);
  key &= 0xFFFFFFu;
  for (int py = d.top; py < d.bottom; ++py) {
    for (int px = d.left; px < d.right; ++px) {
      const std::uint32_t c = bmp.at(px - full.left, py - full.top) & 0xFFFFFFu;
      if (c != key) pixels_[static_cast<std::size_t>(py) * width_ + px] = c;
    }
  }
}

}  // namespace ui

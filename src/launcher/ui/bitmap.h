#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ui {

// Pixels as 0xAARRGGBB, rows top to bottom. Opaque pictures carry alpha 0xFF.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  bool empty() const { return width <= 0 || height <= 0; }
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// The decoders throw std::runtime_error naming what is wrong with the data;
// they never read past `size`.
Bitmap decode_jpeg(const unsigned char* data, std::size_t size);
// Windows bitmap files: uncompressed 24 or 32 bits per pixel, bottom-up or
// top-down rows.
Bitmap decode_bmp(const unsigned char* data, std::size_t size);
Bitmap decode_png(const unsigned char* data, std::size_t size);

}  // namespace ui

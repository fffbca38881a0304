/*
 * Decodes JPEG, BMP and PNG data from memory into Bitmap's 0xAARRGGBB words, rows top to bottom.
 * JPEG goes through libjpeg, whose fatal-error callback is redirected to a longjmp back into
 * decode_jpeg and whose warnings are turned into failures. PNG goes through libpng's simplified
 * API. BMP is parsed by hand after its header fields and row extent are checked against the data's
 * size.
 */
#include "ui/bitmap.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <jpeglib.h>
#include <png.h>

namespace ui {
namespace {

// libjpeg reports fatal errors through a callback that must not return.
struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to it, and that pointer is cast to
  // JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->message);
  // Control returns to the setjmp in decode_jpeg, which destroys the decompressor and throws with
  // this message.
  std::longjmp(err->jump, 1);
}

// Warnings (a cut-off or damaged stream, which libjpeg would fill with grey)
// are kept for the caller instead of going to stderr.
void jpeg_warning(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->message);
}

// Reads 1 to 4 bytes as a little-endian number; example: bytes 36 00 00 00 give 0x36, which is 54.
std::uint32_t read_le(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Bitmap decode_jpeg(const unsigned char* data, std::size_t size) {
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.output_message = jpeg_warning;
  err.message[0] = '\0';
  // Everything that must survive the longjmp is declared before setjmp.
  Bitmap out;
  std::vector<unsigned char> row;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&info);
    throw std::runtime_error(std::string("bad JPEG picture: ") + err.message);
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  // Requests RGB output, so each row read holds three bytes a pixel as the row buffer expects.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out.width = static_cast<int>(info.output_width);
  out.height = static_cast<int>(info.output_height);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
  row.resize(static_cast<std::size_t>(out.width) * 3);
  while (info.output_scanline < info.output_height) {
    const int y = static_cast<int>(info.output_scanline);
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
    std::uint32_t* dst = &out.pixels[static_cast<std::size_t>(y) * out.width];
    for (int x = 0; x < out.width; ++x) {
      const unsigned char* p = &row[static_cast<std::size_t>(x) * 3];
      dst[x] = 0xFF000000u | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    }
  }
  jpeg_finish_decompress(&info);
  // A warning means damaged data that libjpeg patched over; err.message then holds the text of the
  // last warning.
  const long warnings = err.mgr.num_warnings;
  jpeg_destroy_decompress(&info);
  if (warnings != 0) throw std::runtime_error(std::string("bad JPEG picture: ") + err.message);
  return out;
}

//  BITMAPFILEHEADER (14 bytes)      BITMAPINFOHEADER (40 bytes or longer)
//  +0 'B' 'M'                       +14 header size   +18 width   +22 height
//  +2 file size                     +26 planes (1)    +28 bits per pixel
//  +10 offset of the pixel rows     +30 compression (0 = BI_RGB, 3 = BI_BITFIELDS)
//  Rows are padded to 4 bytes; a positive height means bottom-up rows.
Bitmap decode_bmp(const unsigned char* data, std::size_t size) {
  // 54 is the 14-byte file header plus the 40-byte info header, the least needed to read every
  // field below.
  if (size < 54 || data[0] != 'B' || data[1] != 'M') throw std::runtime_error("bad bitmap: no BMP header");
  const std::uint32_t offset = read_le(data + 10, 4);
  const std::uint32_t header = read_le(data + 14, 4);
  const auto width = static_cast<std::int32_t>(read_le(data + 18, 4));
  const auto height = static_cast<std::int32_t>(read_le(data + 22, 4));
  const std::uint32_t bits = read_le(data + 28, 2);
  const std::uint32_t compression = read_le(data + 30, 4);
  if (header < 40 || 14u + header > size) throw std::runtime_error("bad bitmap: short info header");
  if (bits != 24 && bits != 32) throw std::runtime_error("bad bitmap: only 24 and 32 bits per pixel are read");
  // 32-bit bitmaps may say BI_BITFIELDS with the usual masks; we take them as BGRX.
  if (compression != 0 && !(compression == 3 && bits == 32)) throw std::runtime_error("bad bitmap: compressed");
  // Bounding both dimensions to 16384 keeps width times rows and the stride arithmetic far from
  // overflow.
  if (width <= 0 || height == 0 || width > 16384 || height > 16384 || height < -16384) {
    throw std::runtime_error("bad bitmap: size out of range");
  }
  const bool bottom_up = height > 0;
  const int rows = bottom_up ? height : -height;
  // Rows are padded to a multiple of 4 bytes; example: width 5 at 24 bits gives (120 + 31) / 32 *
  // 4 = 16 bytes.
  const std::size_t stride = ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
  // Dividing the remaining bytes by the stride, rather than multiplying rows by the stride, cannot
  // overflow.
  if (offset > size || (size - offset) / stride < static_cast<std::size_t>(rows)) {
    throw std::runtime_error("bad bitmap: pixel rows past the end of the data");
  }
  Bitmap out;
  out.width = width;
  out.height = rows;
  out.pixels.resize(static_cast<std::size_t>(width) * rows);
  const std::size_t step = bits / 8;
  for (int y = 0; y < rows; ++y) {
    // A bottom-up file stores the last row first, so output row 0 reads file row rows - 1.
    const unsigned char* src = data + offset + stride * static_cast<std::size_t>(bottom_up ? rows - 1 - y : y);
    std::uint32_t* dst = &out.pixels[static_cast<std::size_t>(y) * width];
    for (int x = 0; x < width; ++x, src += step) {
      // File bytes are blue, green, red; in 32-bit pixels the fourth byte is skipped by the step,
      // and alpha is set to 0xFF.
      dst[x] = 0xFF000000u | (std::uint32_t{src[2]} << 16) | (std::uint32_t{src[1]} << 8) | src[0];
    }
  }
  return out;
}

Bitmap decode_png(const unsigned char* data, std::size_t size) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) {
    throw std::runtime_error(std::string("bad PNG picture: ") + image.message);
  }
  image.format = PNG_FORMAT_BGRA;  // little-endian 0xAARRGGBB words
  Bitmap out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
  // PNG_IMAGE_SIZE uses the format just set, four bytes a pixel.
  std::vector<unsigned char> raw(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, raw.data(), 0, nullptr)) {
    png_image_free(&image);
    throw std::runtime_error(std::string("bad PNG picture: ") + image.message);
  }
  for (std::size_t i = 0; i < out.pixels.size(); ++i) {
    const unsigned char* p = &raw[i * 4];
    // In memory the bytes are blue, green, red, alpha; assembling the word by hand gives
    // 0xAARRGGBB on any byte order.
    out.pixels[i] = (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  }
  return out;
}

}  // namespace ui

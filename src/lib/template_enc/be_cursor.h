// Bounded big-endian cursors over a template block. Every read and write
// says first whether the bytes are there, so neither the decoder nor the
// encoder can step outside the span it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zq {

inline uint32_t load_be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void store_be32(uint32_t v, unsigned char* p) {
  p[3] = static_cast<unsigned char>(v);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[0] = static_cast<unsigned char>(v >> 24);
}

class Reader {
 public:
  Reader(const unsigned char* data, size_t size) : p_(data), left_(size) {}

  size_t left() const { return left_; }

  bool read_u32(uint32_t* out) {
    if (left_ < 4) return false;
    *out = load_be32(p_);
    advance(4);
    return true;
  }

  // Hands out the next n bytes in place.
  bool read_bytes(size_t n, const unsigned char** out) {
    if (left_ < n) return false;
    *out = p_;
    advance(n);
    return true;
  }

  bool skip(size_t n) {
    const unsigned char* ignored;
    return read_bytes(n, &ignored);
  }

 private:
  void advance(size_t n) {
    p_ += n;
    left_ -= n;
  }

  const unsigned char* p_;
  size_t left_;
};

class Writer {
 public:
  Writer(unsigned char* data, size_t capacity) : base_(data), capacity_(capacity) {}

  size_t pos() const { return pos_; }
  size_t room() const { return capacity_ - pos_; }

  bool write_u32(uint32_t v) {
    if (room() < 4) return false;
    store_be32(v, base_ + pos_);
    pos_ += 4;
    return true;
  }

  bool write_bytes(const void* src, size_t n) {
    if (room() < n) return false;
    if (n != 0) std::memcpy(base_ + pos_, src, n);
    pos_ += n;
    return true;
  }

 private:
  unsigned char* base_;
  size_t capacity_;
  size_t pos_ = 0;
};

}  // namespace zq

// Helpers that build template blocks byte by byte, so tests state the wire
// bytes they feed the decoder instead of trusting the encoder.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zq_template_enc.h"

namespace tpltest {

using Bytes = std::vector<unsigned char>;

inline void put_u32(Bytes& b, uint32_t v) {
  b.push_back(static_cast<unsigned char>(v >> 24));
  b.push_back(static_cast<unsigned char>(v >> 16));
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}

inline uint32_t get_u32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

struct WireItem {
  uint32_t tag;
  uint32_t length;    // as written in the item header
  std::string value;  // the bytes that follow the header
};

inline WireItem wire(uint32_t tag, std::string value) {
  return {tag, static_cast<uint32_t>(value.size()), std::move(value)};
}

// A block with the given header fields and items, nothing checked.
inline Bytes raw_block(uint32_t block_length, uint32_t count, const std::vector<WireItem>& items) {
  Bytes b;
  put_u32(b, block_length);
  put_u32(b, count);
  for (const auto& it : items) {
    put_u32(b, it.tag);
    put_u32(b, it.length);
    b.insert(b.end(), it.value.begin(), it.value.end());
  }
  return b;
}

// A well-formed block: length field and count match the items.
inline Bytes block_of(const std::vector<WireItem>& items) {
  Bytes b = raw_block(0, static_cast<uint32_t>(items.size()), items);
  const uint32_t len = static_cast<uint32_t>(b.size() - 4);
  b[0] = static_cast<unsigned char>(len >> 24);
  b[1] = static_cast<unsigned char>(len >> 16);
  b[2] = static_cast<unsigned char>(len >> 8);
  b[3] = static_cast<unsigned char>(len);
  return b;
}

// The bytes in a heap allocation of exactly their size: under AddressSanitizer
// any read past the last byte is reported.
class ExactBuffer {
 public:
  explicit ExactBuffer(const Bytes& b) : size_(b.size()), data_(new unsigned char[b.size()]) {
    if (!b.empty()) std::memcpy(data_.get(), b.data(), b.size());
  }
  const unsigned char* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<unsigned char[]> data_;
};

inline std::string pattern(size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + 3) & 0xFF);
  return s;
}

// An item array that releases what the decoder allocated into it.
class DecodedItems {
 public:
  explicit DecodedItems(size_t n) : items_(n, TemplateItem{0xDEADBEEF, nullptr, 0xDEAD}) {}
  ~DecodedItems() { zq_free_template(items_.data(), static_cast<uint32_t>(items_.size())); }
  DecodedItems(const DecodedItems&) = delete;
  DecodedItems& operator=(const DecodedItems&) = delete;

  TemplateItem* data() { return items_.data(); }
  TemplateItem& operator[](size_t i) { return items_[i]; }
  size_t size() const { return items_.size(); }
  bool untouched(size_t from = 0) const {
    for (size_t i = from; i < items_.size(); ++i) {
      if (items_[i].tag != 0xDEADBEEF || items_[i].value != nullptr || items_[i].length != 0xDEAD) return false;
    }
    return true;
  }

 private:
  std::vector<TemplateItem> items_;
};

}  // namespace tpltest

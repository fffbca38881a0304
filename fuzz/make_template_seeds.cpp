// Writes the decoder fuzzer's seed corpus: blocks made by the encoder,
// one file each, into the folder given as the only argument.
#include <cstdio>
#include <string>
#include <vector>

#include "zq_template_enc.h"

namespace {

// One seed file: name is the file name inside the folder, kind is passed as the encoder's last
// argument, and items are what gets encoded.
struct Seed {
  const char* name;
  int kind;
  std::vector<TemplateItem> items;
};

// The file is always closed, so a write error that shows only at close also counts as a failure.
bool write_file(const std::string& path, const unsigned char* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  // Item values point into these bytes; 2048 of them cover the longest value here, 2032 bytes for
  // full_block.
  static unsigned char text[2048];
  for (size_t i = 0; i < sizeof text; ++i) text[i] = static_cast<unsigned char>(i * 13 + 1);

  std::vector<TemplateItem> many;
  // Tags 0 to 59, each value starting at a different offset, with lengths cycling from 0 to 8.
  for (uint32_t i = 0; i < 60; ++i) many.push_back({i, text + i, i % 9});
  // 255 items with tag 3 and no value.
  std::vector<TemplateItem> empties(255, TemplateItem{3, nullptr, 0});

  const std::vector<Seed> seeds = {
      {"empty", 0, {}},
      {"one_item", 0, {{5, text, 16}}},
      {"flag_items", 0, {{1, text, 1}, {1, nullptr, 0}, {2, text, 3}}},
      {"empty_values", 0, {{9, nullptr, 0}, {10, nullptr, 0}}},
      {"full_block", 0, {{9, text, 2032}}},
      {"many_items", 0, many},
      {"most_items", 0, empties},
      {"kind_3002", 3002, {{17, text, 4}, {5, text, 4}, {17, text, 2}}},
      {"kind_4100", 4100, {{288, text, 8}, {289, text, 8}, {290, text, 8}}},
      {"kind_4200", 4200, {{290, text, 2}, {293, text, 2}, {297, text, 2}}},
  };
  for (const Seed& s : seeds) {
    unsigned char block[ZQ_TEMPLATE_BLOCK_MAX];
    const int size = zq_encode_template(block, s.items.data(), static_cast<uint32_t>(s.items.size()), s.kind);
    // A negative size is taken as the encoder refusing the items; the first failure stops the run
    // with status 1.
    if (size < 0 || !write_file(std::string(argv[1]) + "/" + s.name, block, static_cast<size_t>(size))) {
      std::fprintf(stderr, "seed %s failed\n", s.name);
      return 1;
    }
  }
  return 0;
}

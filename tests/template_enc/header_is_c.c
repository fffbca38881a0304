/* The public header used from plain C: encodes and decodes one item. */
#include <string.h>

#include "zq_template_enc.h"

int zq_c_round_trip(void);

int zq_c_round_trip(void) {
  unsigned char block[ZQ_TEMPLATE_BLOCK_MAX];
  unsigned char value[3] = {'a', 'b', 'c'};
  TemplateItem in = {7, value, 3};
  TemplateItem out = {0, NULL, 0};
  uint32_t count = 1;
  int ok;

  if (zq_encode_template(block, &in, 1, 0) != 8 + 8 + 3) return 0;
  if (zq_decode_template(block, &out, &count) != 0) return 0;
  ok = count == 1 && out.tag == 7 && out.length == 3 && memcmp(out.value, value, 3) == 0;
  zq_free_template(&out, 1);
  return ok;
}

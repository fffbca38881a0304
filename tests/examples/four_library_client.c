/*
 * A client program of all four libraries, built by the README's compile
 * line: a call of each library, and the codec's round trip of one item.
 */
#include <stdio.h>
#include <string.h>

#include "kv_dbglog.h"
#include "kv_sock.h"
#include "kv_ssl.h"
#include "zq_template_enc.h"

int main(void) {
  unsigned int version[3], build[3];
  unsigned char value[] = "kelvor";
  TemplateItem item, decoded;
  unsigned char block[ZQ_TEMPLATE_BLOCK_MAX];
  uint32_t count = 1;
  const char *text = NULL;
  int size;

  kelvor_moddbglog_getversion(&version[0], &build[0]);
  kelvor_modssl_getversion(&version[1], &build[1]);
  kelvor_modsock_getversion(&version[2], &build[2]);
  kelvor_modssl_geterrmsg(SSL_ERR_NULL_ARGUMENT, &text, NULL);

  item.tag = 7;
  item.value = value;
  item.length = (uint32_t)strlen((const char *)value);
  size = zq_encode_template(block, &item, 1, 0);
  if (size < 0 || zq_decode_template(block, &decoded, &count) != 0) return 1;
  printf("versions %08X %08X %08X; 0x70200001: %s; block of %d bytes, item %u \"%.*s\"\n", version[0], version[1],
         version[2], text != NULL ? text : "(null)", size, decoded.tag, (int)decoded.length,
         (const char *)decoded.value);
  zq_free_template(&decoded, count);
  return 0;
}

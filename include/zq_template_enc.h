/*
 * zq_template_enc: encoder and decoder of template blocks.
 *
 * A template block is a flat big-endian list of tag-length-value items, at
 * most ZQ_TEMPLATE_BLOCK_MAX bytes long:
 *
 *   +---------------+---------------+------------------------------+
 *   | block length  | item count    | items, back to back          |
 *   | 4 bytes, BE   | 4 bytes, BE   |                              |
 *   +---------------+---------------+------------------------------+
 *     bytes that      number of
 *     follow this     items
 *     field
 *
 *   item: +---------+---------+---------------+
 *         | tag     | length  | length bytes  |
 *         | 4, BE   | 4, BE   | of value      |
 *         +---------+---------+---------------+
 *
 * The value buffers that zq_decode_template hands out belong to this
 * library and are released only by zq_free_template. The functions keep no
 * state: any thread may call them, beside any other call that shares no
 * output buffer or item array.
 */
#ifndef ZQ_TEMPLATE_ENC_H
#define ZQ_TEMPLATE_ENC_H

#include <stdint.h>

#if defined(_WIN32)
#define ZQ_TEMPLATE_API __declspec(dllimport)
#define ZQ_TEMPLATE_CALL __cdecl
#else
#define ZQ_TEMPLATE_API __attribute__((visibility("default")))
#define ZQ_TEMPLATE_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Version of the library: file and product version 0.0.2007.815. */
#define ZQ_TEMPLATE_ENC_VERSION "0.0.2007.815"
#define ZQ_TEMPLATE_ENC_VERSION_TEXT "0.0.20070815"

/* Largest block, all fields included; the encoder's output buffer must offer this many bytes. */
#define ZQ_TEMPLATE_BLOCK_MAX 2048

typedef struct TemplateItem {
  uint32_t tag;
  unsigned char *value; /* may be null when length is 0 */
  uint32_t length;      /* number of bytes at value */
} TemplateItem;

/*
 * Decodes a block into items[0 .. n-1], where n is the block's item count,
 * and sets *item_count (in: entries in items) to n. Every decoded value gets
 * a buffer of its own (at least one byte); a tag-1 item's buffer holds 1 in
 * its first byte instead of the block's value bytes.
 * Reads no further than the block's length field says, and never past
 * ZQ_TEMPLATE_BLOCK_MAX bytes. Returns 0, or -1 when the block has more
 * items than items has entries, is malformed (items running past its end),
 * or a buffer cannot be allocated. On a failed allocation the items before
 * the failing one keep their buffers and the failing one has a null value.
 */
ZQ_TEMPLATE_API int ZQ_TEMPLATE_CALL zq_decode_template(const unsigned char *block, TemplateItem *items,
                                                         uint32_t *item_count);

/* The four bytes at p read big-endian. */
ZQ_TEMPLATE_API uint32_t ZQ_TEMPLATE_CALL zq_decode_template_item(const unsigned char *p);

/*
 * Encodes items into block, which must offer ZQ_TEMPLATE_BLOCK_MAX bytes,
 * leaving out the tags that template_kind selects:
 *   3001, 3002, 3003: 17;  4100: 288, 290;  4200: 291 to 296.
 * Returns the number of bytes written (8 to ZQ_TEMPLATE_BLOCK_MAX), or -1
 * when the items do not fit or an item of non-zero length has a null value;
 * a block after a failed encode is not to be used.
 */
ZQ_TEMPLATE_API int ZQ_TEMPLATE_CALL zq_encode_template(unsigned char *block, const TemplateItem *items,
                                                         uint32_t item_count, int template_kind);

/* Stores number big-endian in the four bytes at p; returns p. */
ZQ_TEMPLATE_API unsigned char *ZQ_TEMPLATE_CALL zq_encode_template_item(uint32_t number, unsigned char *p);

/*
 * Releases the non-null values of items[0 .. item_count-1]. The pointers
 * are left as they are: do not pass the same items twice.
 */
ZQ_TEMPLATE_API void ZQ_TEMPLATE_CALL zq_free_template(TemplateItem *items, uint32_t item_count);

#ifdef __cplusplus
}
#endif

#endif /* ZQ_TEMPLATE_ENC_H */

/*
 * Reads certificate files into NSS items, either as raw bytes or as base64 text. ReadItemFromFile
 * reads standard input in growing pieces and any other file in one allocation of its full size.
 * decode_text reads the whole file that way, then decodes the first PEM block or the bare text.
 * SECU_ReadDERFromFile picks between raw and text and turns decode_text's failure kinds into
 * messages on standard error; ReadDERFromAsciiFile is the silent form. Every failure path leaves
 * the item empty through empty_item.
 */
#include "ssl/cert_file.h"

#include <cstdio>
#include <cstring>

#include <base64.h>
#include <nssb64.h>
#include <secerr.h>
#include <secitem.h>
#include <secport.h>

#include "common/nss_error_text.h"
#include "common/nss_holders.h"

namespace kelvor::ssl {
namespace {

// Bytes per read of standard input; the item grows by each piece that arrives.
constexpr PRInt32 kStdinPiece = 1000;

// Frees only the item's data (PR_FALSE keeps the SECItem itself), then marks it empty so no caller
// sees a freed pointer.
void empty_item(SECItem* item) {
  SECITEM_FreeItem(item, PR_FALSE);
  item->data = nullptr;
  item->len = 0;
}

int read_standard_input(SECItem* item, PRFileDesc* input) {
  item->data = nullptr;
  item->len = 0;
  unsigned char piece[kStdinPiece];
  for (;;) {
    const PRInt32 count = PR_Read(input, piece, sizeof piece);
    // A read of 0 is the end of input; with nothing read the item stays empty and 0 is returned.
    if (count == 0) return 0;
    if (count < 0) {
      empty_item(item);
      return -1;
    }
    // The new length, e.g. 1000 bytes held plus a piece of 1000 gives 2000; the piece is copied at
    // the old end.
    const unsigned int grown = item->len + static_cast<unsigned int>(count);
    // PORT_Realloc keeps the old buffer when it fails, so it is still ours to free.
    auto* data = static_cast<unsigned char*>(item->data == nullptr ? PORT_Alloc(grown)
                                                                    : PORT_Realloc(item->data, grown));
    if (data == nullptr) {
      empty_item(item);
      return -1;
    }
    std::memcpy(data + item->len, piece, static_cast<std::size_t>(count));
    item->data = data;
    item->len = grown;
  }
}

enum class TextFailure { kNone, kNoData, kNoTrailer, kDecode };

// The body of the text reading: the first PEM block's body, or the whole
// text when there is no "-----BEGIN". The text ends at the data's first zero
// byte; nothing past the data's length is looked at.
TextFailure decode_text(SECItem* der, PRFileDesc* file) {
  ItemData filedata;
  // An empty file is treated the same as a failed read.
  if (ReadItemFromFile(&filedata.item, file) != 0 || filedata.item.len == 0) return TextFailure::kNoData;

  const char* text = reinterpret_cast<const char*>(filedata.item.data);
  // strnlen stops at the first zero byte or at the item's length, so a file without a trailing
  // zero is never read past its end.
  const std::size_t text_len = strnlen(text, filedata.item.len);
  const char* const text_end = text + text_len;

  static constexpr char kBegin[] = "-----BEGIN";
  static constexpr char kEnd[] = "-----END";
  // Searches only [from, text_end); it gives null when the pattern cannot fit in what is left,
  // e.g. 5 bytes left for the 8 of "-----END".
  auto find = [text_end](const char* from, const char* what, std::size_t what_len) -> const char* {
    if (static_cast<std::size_t>(text_end - from) < what_len) return nullptr;
    for (const char* at = from; at + what_len <= text_end; ++at) {
      if (std::memcmp(at, what, what_len) == 0) return at;
    }
    return nullptr;
  };

  const char* body = text;
  const char* body_end = text_end;
  // With a header, the body starts on the line after it, whatever label follows "-----BEGIN", and
  // runs up to the first "-----END" after that point.
  if (const char* begin = find(text, kBegin, sizeof kBegin - 1)) {
    const auto* line_feed =
        static_cast<const char*>(std::memchr(begin, '\n', static_cast<std::size_t>(text_end - begin)));
    if (line_feed == nullptr) return TextFailure::kNoTrailer;
    body = line_feed + 1;
    body_end = find(body, kEnd, sizeof kEnd - 1);
    if (body_end == nullptr) return TextFailure::kNoTrailer;
  }

  // The decoder wants a NUL-terminated text.
  const std::size_t body_len = static_cast<std::size_t>(body_end - body);
  // body_len + 1 leaves room for the terminator; a failed allocation is reported as a decode
  // failure.
  UniquePortString ascii{static_cast<char*>(PORT_Alloc(body_len + 1))};
  if (!ascii) return TextFailure::kDecode;
  std::memcpy(ascii.get(), body, body_len);
  ascii.get()[body_len] = '\0';
  if (ATOB_ConvertAsciiToItem(der, ascii.get()) != SECSuccess) {
    // Releases any partial output of the decoder, so der is left empty.
    empty_item(der);
    return TextFailure::kDecode;
  }
  return TextFailure::kNone;
}

// "(null)" stands in when there is no English text for the error code.
const char* error_text_or_null_mark() {
  const char* text = nss_english_error_text(PORT_GetError());
  return text != nullptr ? text : "(null)";
}

}  // namespace

int ReadItemFromFile(SECItem* item, PRFileDesc* file) {
  // Standard input has no size to ask for, so it is read piece by piece until its end.
  if (file == PR_GetSpecialFD(PR_StandardInput)) return read_standard_input(item, file);

  item->data = nullptr;
  item->len = 0;
  PRFileInfo info;
  if (PR_GetOpenFileInfo(file, &info) != PR_SUCCESS || info.size < 0) {
    PORT_SetError(SEC_ERROR_IO);
    return -1;
  }
  if (info.size == 0) return 0;

  // The buffer is sized from the file's total size, not from what lies ahead of the current
  // position.
  const auto size = static_cast<unsigned int>(info.size);
  if (SECITEM_AllocItem(nullptr, item, size) == nullptr) {
    empty_item(item);
    return -1;
  }
  // One read brings a regular file whole; the loop only covers a read cut
  // short by the system, and still stops at the end of what is there.
  unsigned int got = 0;
  while (got < size) {
    const PRInt32 count = PR_Read(file, item->data + got, static_cast<PRInt32>(size - got));
    if (count <= 0) break;
    got += static_cast<unsigned int>(count);
  }
  // A short read fails whole rather than returning part of the file.
  if (got < size) {
    empty_item(item);
    PORT_SetError(SEC_ERROR_IO);
    return -1;
  }
  return 0;
}

int SECU_ReadDERFromFile(SECItem* der, PRFileDesc* file, int ascii) {
  if (ascii == 0) {
    if (ReadItemFromFile(der, file) != 0) {
      std::fprintf(stderr, "error converting der (%s)\n", error_text_or_null_mark());
      return -1;
    }
    return 0;
  }
  switch (decode_text(der, file)) {
    case TextFailure::kNone:
      return 0;
    case TextFailure::kNoData:
      std::fprintf(stderr, "unable to read data from input file\n");
      return -1;
    case TextFailure::kNoTrailer:
      std::fprintf(stderr, "input has header but no trailer\n");
      return -1;
    case TextFailure::kDecode:
      std::fprintf(stderr, "error converting ascii to binary (%s)\n", error_text_or_null_mark());
      return -1;
  }
  // Reached only for a value outside TextFailure.
  return -1;
}

int ReadDERFromAsciiFile(SECItem* der, PRFileDesc* file) {
  // Every failure kind gives the same -1, with no message.
  return decode_text(der, file) == TextFailure::kNone ? 0 : -1;
}

}  // namespace kelvor::ssl

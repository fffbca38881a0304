// Certificate files into NSS items: the whole file as it is, or base64 text
// (bare, or a PEM block) decoded.
//
// Every reader fills an item whose data comes from NSS's allocator (the
// caller releases it with SECITEM_FreeItem or SECITEM_ZfreeItem) and leaves
// it empty (null data, length 0) when it fails.
#pragma once

#include <prio.h>
#include <seccomon.h>

namespace kelvor::ssl {

// All bytes of an open file from its current position, or of standard input
// until its end. A file must still hold its whole size: a descriptor moved
// past its start fails with SEC_ERROR_IO. An empty file is an empty item.
// 0, or -1 on failure. Writes nothing.
int ReadItemFromFile(SECItem* item, PRFileDesc* file);

// ascii 0: the file's bytes (binary DER); non-zero: base64 text decoded.
// 0, or -1 with a message on standard error.
int SECU_ReadDERFromFile(SECItem* der, PRFileDesc* file, int ascii);

// Base64 text decoded, without any output. 0, or -1.
int ReadDERFromAsciiFile(SECItem* der, PRFileDesc* file);

}  // namespace kelvor::ssl

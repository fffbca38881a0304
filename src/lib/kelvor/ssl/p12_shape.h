// Whether the bytes of a PKCS#12 file may go to NSS's decoder at all.
//
// NSS's streaming decoder, fed a file whose values do not nest (one ends
// before the value it begins, or claims more bytes than the value holding
// it has), stops inside a bag and keeps that bag's decoder for good:
// SEC_PKCS12DecoderFinish releases the decoders of the file's contents but
// not the one of the bag under way, and nothing else reaches it. Such a
// file cannot decode anyway, so it never goes to the decoder.
#pragma once

#include <seccomon.h>

namespace kelvor::ssl {

// True when every value of the file lies inside the one that holds it, the
// outermost inside the bytes: the values of the outer value, and those
// inside the content of each data ContentInfo (the file's contents and each
// unencrypted SafeContents), whose octet string holds BER in every PKCS#12
// file: a primitive one in its bytes, a constructed one (as pk12util writes
// it, 24 80 04 82 ...) in the bytes of its chunks joined, across whose
// borders the values run. Encrypted contents are not looked into. Joined
// contents more than four deep are refused.
bool p12_values_nest(const SECItem& der);

}  // namespace kelvor::ssl

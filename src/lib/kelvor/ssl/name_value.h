// Attribute values of distinguished names: which bytes are a string that a
// reader of the name can take as text.
#pragma once

#include <cstddef>

#include <seccomon.h>

namespace kelvor::ssl {

// True when the bytes are well-formed UTF-8: no stray or missing
// continuation byte, no overlong form, no surrogate, nothing above U+10FFFF.
bool is_utf8(const unsigned char* bytes, std::size_t length);

// True when value, an attribute value as a name holds it (its DER: tag,
// length, content), is one string in DER of a type that names use, and its
// content is valid for that type: UTF8String UTF-8 as above, BMPString and
// UniversalString whole UCS-2 or UCS-4 characters without surrogates,
// PrintableString, NumericString, IA5String and VisibleString their
// character sets, TeletexString any bytes. Other types (NULL, OCTET
// STRING, GeneralString, anything constructed) are no such string, and
// neither is a length in another than DER's shortest form or one that
// does not end with the value.
bool is_string_value(const SECItem& value);

}  // namespace kelvor::ssl

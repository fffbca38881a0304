// Checks of the host and user texts that the module puts into requests,
// onto the wire and into its log lines.
#pragma once

namespace kelvor::sock {

// Why a target or proxy host text is refused, as the text of its argument
// line, or null for a text the module may dial: a host name (letters,
// digits, '-', '.', '_', and bytes from 0x80 for international names) or an
// IPv4 address text. Anything else could change what is dialled: a ':'
// or a blank rewrites the target of an HTTP CONNECT line, '/', '@', '['
// and '%' read as parts of a URL or an IPv6 zone, and a control character
// starts a line of the sender's choosing in a request or in the log.
const char* host_text_fault(const char* text);

// True for a text holding a control character (a byte below 0x20, or 0x7F).
bool has_control_character(const char* text);

}  // namespace kelvor::sock

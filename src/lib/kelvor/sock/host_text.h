// Checks of the host and user texts that the module puts into requests,
// onto the wire and into its log lines.
#pragma once

namespace kelvor::sock {

// True for a text that parses as a numeric IPv6 address: the module speaks
// IPv4 only and refuses these rather than half-fill an IPv4 address.
bool is_ipv6_literal(const char* text);

// True for a text holding a control character (a byte below 0x20, or 0x7F).
// No host name has one, and in a request or a log line a CR LF would start
// a line of the sender's choosing.
bool has_control_character(const char* text);

}  // namespace kelvor::sock

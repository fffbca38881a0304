// The PKCS#12 password typed on the console.
//
// On Linux the console keyboard is the process's controlling terminal
// (/dev/tty). The line is read key by key in the terminal's raw mode, so the
// keys are neither echoed nor edited by the terminal; the terminal's own
// settings come back on every way out, including a signal that ends or stops
// the process while it waits.
#pragma once

#include <cstddef>

namespace kelvor::ssl {

// Shows prompt on standard output, reads one line and ends the output line.
// A trailing CR or LF is removed; every line is accepted, the empty one too.
// A new text from PORT_Strdup, which the caller overwrites with zeros and
// releases with PORT_Free; null only when the copy cannot be made.
char* console_password(const char* prompt);

// Reads one line into buffer (size bytes, at least 1): backspace (8, or 127
// as terminals send it) removes the last character; other keys are stored
// while fewer than size - 1 are; 0, LF and CR end the line (stored when
// there is room), as do the end of the terminal's input, a failed read and
// the lack of a terminal. Returns buffer, NUL-terminated.
char* console_read_line(char* buffer, std::size_t size);

}  // namespace kelvor::ssl

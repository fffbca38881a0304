// What the proxy fuzzers share: the input split into the connection's
// shape and the proxy's bytes, and the checks on the outcome.
//
// Input: one byte of options whose high four bits give k, the number of
// piece sizes; k bytes of piece sizes (byte b: a piece of b + 1 bytes); the
// rest is all the proxy ever sends. The options' bit 3 makes the end of
// those bytes a time-out rather than the proxy closing; bits 0-2 are the
// target's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace kvfuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

struct ProxyInput {
  unsigned options = 0;  // bits 0-2
  bool end_in_error = false;
  std::vector<std::size_t> pieces;
  const uint8_t* reply = nullptr;
  std::size_t reply_size = 0;
};

inline bool split_input(const uint8_t* data, std::size_t size, ProxyInput* input) {
  if (size < 1) return false;
  const std::size_t k = data[0] >> 4;
  if (size < 1 + k) return false;
  input->options = data[0] & 7;
  input->end_in_error = (data[0] & 8) != 0;
  for (std::size_t i = 0; i < k; ++i) input->pieces.push_back(std::size_t{data[1 + i]} + 1);
  input->reply = data + 1 + k;
  input->reply_size = size - 1 - k;
  return true;
}

// What a handshake must do with the proxy's bytes: the status it returns
// and, on success, how many bytes the reply took; the requests it sends.
struct Expected {
  int status = 0;
  std::size_t reply_length = 0;
  std::string sent;
};

}  // namespace kvfuzz

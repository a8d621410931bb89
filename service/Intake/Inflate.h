#pragma once
// Inflate of a whole compressed client body (zlib stream), bounded: a body
// never grows past the area that stores it.

#include <cstddef>
#include <string>

namespace kelv {

enum class TInflateResult {
  Ok,       // Out holds the whole stream's bytes
  Failed,   // not a complete, valid zlib stream
  TooLong,  // the stream would give more than Cap bytes
};

TInflateResult InflateBody(const std::string& in, size_t cap, std::string& out);

}  // namespace kelv

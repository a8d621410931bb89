/*
 * Unpacks a zlib stream in one pass into a temporary area; the caller's string is filled only on
 * Ok and is left empty otherwise.
 */
#include "service/Intake/Inflate.h"

#include <zlib.h>

#include <climits>
#include <vector>

namespace kelv {

TInflateResult InflateBody(const std::string& in, size_t cap, std::string& out) {
  out.clear();
  // avail_in is a uInt, so the cast below would cut a longer size.
  if (in.size() > UINT_MAX) return TInflateResult::Failed;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return TInflateResult::Failed;
  // One byte more than allowed tells a stream that fits from one that does not.
  std::vector<unsigned char> area(cap + 1);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = area.data();
  zs.avail_out = static_cast<uInt>(area.size());
  const int rc = inflate(&zs, Z_FINISH);
  const size_t produced = area.size() - zs.avail_out;
  inflateEnd(&zs);
  // Tested before rc: with cap 10, a 20-byte stream stops at 11 bytes without Z_STREAM_END and
  // would pass for Failed.
  if (produced > cap) return TInflateResult::TooLong;
  if (rc != Z_STREAM_END) return TInflateResult::Failed;
  out.assign(reinterpret_cast<const char*>(area.data()), produced);
  return TInflateResult::Ok;
}

}  // namespace kelv

// Test helper: inflates exactly one gzip member, as Cloud Storage and
// BigQuery would read a staging object.
#pragma once

#include <zlib.h>

#include <string>

namespace lorvane::compress::testing {

// The inflated bytes, or "<not one complete gzip member>" when the input is
// cut short, corrupt, or followed by anything (a second member included).
inline std::string Gunzip(const std::string& gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || zs.avail_in != 0) return "<not one complete gzip member>";
  return out;
}

}  // namespace lorvane::compress::testing

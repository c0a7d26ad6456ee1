/*
 * Copies out a string slice by slice, a cursor marking the next byte.
 */
#include "pkg/plugin/seams/byte_source.h"

#include <algorithm>
#include <cstring>

namespace tarnvik::plugin {

Result<std::size_t> StringByteSource::Read(char* dst, std::size_t max) {
  // Ten bytes, piece 4, larger `max`: successive calls return 4, 4, 2, 0.
  const std::size_t n = std::min({max, piece_, data_.size() - pos_});
  std::memcpy(dst, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace tarnvik::plugin

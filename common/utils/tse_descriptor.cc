/*
 * Maps a descriptor type code to its byte length through one switch; any other code yields 0.
 */
#include "common/utils/tse_descriptor.h"

namespace vlt::zeu::utils {

std::size_t tse_descriptor_size(uint32_t type) {
  switch (type) {
    case 8:
    case 10:
    case 14:
    case 20:
      return 32;
    case 2:
    case 3:
    case 9:
    case 30:
      return 64;
    case 4:
    case 5:
      return 96;
    default:
      return 0;
  }
}

}  // namespace vlt::zeu::utils

// The last-level cache size of a verification build, fixed when it is
// configured (-DQKP_LAST_LEVEL_CACHE_BYTES_OVERRIDE=<bytes>) and linked in
// place of last_level_cache.cpp's detection, into the module and into the
// tests' toolkit alike: both then draw the streaming threshold from it.
#include <cstdint>

#include "last_level_cache.h"

namespace qkp {

std::int64_t LastLevelCacheBytes() {
  return std::int64_t{QKP_FIXED_LAST_LEVEL_CACHE_BYTES};
}

}  // namespace qkp

#pragma once
#include <cstdint>

#include "io/messages.h"

// Counts and output indices are 32-bit in every format; a stream that
// would need one more than INT32_MAX stops instead of wrapping.
inline void check_vertex_count(int32_t count) {
  if (count == INT32_MAX) fatal(kExitData, "FATAL ERROR: too many vertices for 32-bit indices\n");
}
inline void check_segment_count(int32_t count) {
  if (count == INT32_MAX) fatal(kExitData, "FATAL ERROR: too many segments for 32-bit indices\n");
}

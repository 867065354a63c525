#pragma once
// Moved to io/: the ground floor grows its buffers too.
#include "io/grow.h"  // IWYU pragma: export

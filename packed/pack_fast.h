// The fast level: hash chains with one step of lazy matching. Private to packed/.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "pack_internal.h"

namespace pack_internal {

// A packer of whole segments at the fast level (see SegmentPacker).
std::unique_ptr<SegmentPacker> makeFastSegments(const PackInput& in);

}  // namespace pack_internal

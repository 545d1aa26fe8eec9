#pragma once
// Some cameras send H.264 access units as 4-byte big-endian length-prefixed
// NAL units (the MP4 layout) instead of Annex-B start codes; the parser only
// understands the latter.

#include <cstddef>
#include <cstdint>

namespace decoders {

// When `data` holds length-prefixed NAL units, overwrites every length with
// the start code 00 00 00 01 and returns true; leaves Annex-B input (and
// anything whose lengths do not fit the frame) unchanged and returns false.
// Up to three trailing bytes too short for a length are left as they are.
bool RewriteLengthPrefixedH264(uint8_t* data, size_t size);

}  // namespace decoders

#pragma once
// The parts of the QuickSync decoder that need no adapter: the texts its log
// lines use and the rule that turns the decoder's frame info into the
// picture size announced to the session.

#include <mfxstructures.h>

#include <cstdint>

namespace quicksync {

// Text of an mfxStatus for log lines ("Unkown" for values outside the table).
const char* StatusText(int status);
// Name of an mfxPlatform code name ("Unknown" for codes outside the table).
const char* PlatformName(int code_name);
// "Integrated", "Discrete" or "Unknown" for an mfxPlatform media adapter type.
const char* AdapterTypeText(int media_adapter_type);

struct PictureSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

// The crop size when both crop values are set; otherwise the frame size,
// with the 1920 x 1088 of a 1080p stream's whole macroblocks shown as 1920 x 1080.
PictureSize DecodedPictureSize(const mfxFrameInfo& info);

// Whether the session can take a picture of this size (width 8..2048,
// height 8..4096).
bool IsSupportedPictureSize(const PictureSize& size);

}  // namespace quicksync

/*
 * Turns SDK status codes, platform code names and adapter types into log texts, and derives the
 * picture size that a decoder's frame info announces. The lookups search small constant tables
 * from the start, so the first entry with a matching code wins. The size rule prefers the crop
 * rectangle, corrects the padded 1080p height and bounds the result to the range the session
 * accepts.
 */
#include "webcam/decoders/quicksync_support.h"

#include <cstddef>

namespace quicksync {
namespace {

struct Name {
    int code;
    const char* text;
};

constexpr Name kStatusTexts[] = {
    {0, "No error"},
    {-1, "Unknown error"},
    {-2, "Null pointer.  Check filename/path + permissions?"},
    {-3, "Unsupported feature/library load error"},
    {-4, "Could not allocate memory"},
    {-5, "Insufficient IO buffers"},
    {-6, "Invalid handle"},
    {-7, "Memory lock failure"},
    {-8, "Function called before initialization"},
    {-9, "Specified object not found"},
    {-10, "More input data expected"},
    {-11, "More output surfaces expected"},
    {-12, "Operation aborted"},
    {-13, "HW device lost"},
    {-14, "Incompatible video parameters"},
    {-15, "Invalid video parameters"},
    {-16, "Undefined behavior"},
    {-17, "Device operation failure"},
    {-18, "More bitstream data expected"},
    {-19, "Incompatible audio parameters"},
    {-20, "Invalid audio parameters"},
};

constexpr Name kPlatformNames[] = {
    {1, "SandyBridge"}, {2, "IvyBridge"},    {3, "Haswell"},    {4, "BayTrail"},
    {5, "BroadWell"},   {6, "CherryTrail"},  {7, "SkyLake"},    {8, "ApolloLake"},
    {9, "KabyLake"},    {10, "GeminiLake"},  {11, "CoffeLake"}, {20, "CannonLake"},
    {30, "IceLake"},    {32, "JasperLake"},  {33, "ElkhaLake"}, {40, "TigerLake"},
    {42, "RocketLake"}, {43, "AlderLake_s"}, {50, "KeemBay"},
};

// N comes from the array type, so the loop covers the whole table without a separate length. A
// code that is not listed gives otherwise.
template <size_t N>
const char* Lookup(const Name (&names)[N], int code, const char* otherwise) {
    for (const Name& name : names) {
        if (name.code == code) {
            return name.text;
        }
    }
    return otherwise;
}

}  // namespace

const char* StatusText(int status) {
    return Lookup(kStatusTexts, status, "Unkown");
}

const char* PlatformName(int code_name) {
    return Lookup(kPlatformNames, code_name, "Unknown");
}

const char* AdapterTypeText(int media_adapter_type) {
    // Only the two media adapter constants have texts; any other value gives Unknown.
    switch (media_adapter_type) {
        case MFX_MEDIA_INTEGRATED:
            return "Integrated";
        case MFX_MEDIA_DISCRETE:
            return "Discrete";
        default:
            return "Unknown";
    }
}

PictureSize DecodedPictureSize(const mfxFrameInfo& info) {
    // Both crop values must be non-zero: a frame info with CropW 1280 and CropH 0 falls through to
    // the frame size.
    if (info.CropW != 0 && info.CropH != 0) {
        return {info.CropW, info.CropH};
    }
    // A 1080p stream codes whole 16-row macroblocks: 1088 rows, 8 of them padding.
    if (info.Width == 1920 && info.Height == 1088) {
        return {1920, 1080};
    }
    return {info.Width, info.Height};
}

bool IsSupportedPictureSize(const PictureSize& size) {
    // Bounds are inclusive: 8 x 8 and 2048 x 4096 pass, while 2049 x 1080 and 640 x 4 do not.
    return size.width >= 8 && size.width <= 2048 && size.height >= 8 && size.height <= 4096;
}

}  // namespace quicksync

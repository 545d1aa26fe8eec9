#pragma once
// How many Intel graphics adapters the machine has. The dispatcher's
// MFXQueryAdaptersNumber exists only in its Windows build; on Linux an
// adapter that QuickSync can use is an Intel display controller with a DRM
// render node, which sysfs lists.

#include <mfxdefs.h>

#include <string>

namespace quicksync {

// Counts the render nodes ("renderD*") under `drm_class_dir` whose PCI
// device has vendor 0x8086 and a display-controller class (0x03xxxx). A
// missing folder means no DRM devices: 0 adapters and MFX_ERR_NONE. A folder
// that cannot be read gives MFX_ERR_UNKNOWN; a null `count` MFX_ERR_NULL_PTR.
mfxStatus CountIntelAdapters(const std::string& drm_class_dir, mfxU32* count);

// CountIntelAdapters over /sys/class/drm, shaped as MFXQueryAdaptersNumber.
mfxStatus QueryAdaptersNumber(mfxU32* count);

}  // namespace quicksync

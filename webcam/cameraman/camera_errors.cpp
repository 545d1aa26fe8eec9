/*
 * Maps a numeric camera error code to the text shown for it, through one table of message texts
 * with a slot for each code from 0 to kLastCameraError. ErrorText is the only way in;
 * JudgeCommandAnswer uses it to describe the syntax failure it substitutes for a missing code, and
 * DisconnectionText passes such descriptions on. Codes with no message, such as 0, 41 and 46..48,
 * hold an empty entry, and the highest codes carry identifier-style texts that are returned
 * exactly as they stand, without any translation into sentences.
 */
#include "webcam/cameraman/camera_errors.h"

namespace cameraman {
namespace {

// Built once at program start; indexed by code.
const char* const kErrorTexts[kLastCameraError + 1] = {
    /*   0 */ "",
    /*   1 */
    "Someone else already using this camera. Please, disconnect another client and try again.",
    /*   2 */ "Unauthorized",
    /*   3 */ "Password must be at least 8 characters",
    /*   4 */ "Password can only contain letters and numbers",
    /*   5 */ "Incorrect password",
    /*   6 */ "Please insert a micro-SD card inside your Orvo",
    /*   7 */ "micro-SD card full. Recording was stopped.",
    /*   8 */ "micro-SD card error. Try a new card or format this card.",
    /*   9 */ "No Wi-Fi connection",
    /*  10 */ "There was a problem logging into your account",
    /*  11 */ "No event configured",
    /*  12 */ "Busy. Booting...",
    /*  13 */ "Busy. Connecting to Wi-Fi network...",
    /*  14 */ "Busy. Connecting to Cloud and preparing for streaming...",
    /*  15 */ "Busy. State transition (e.g. finalizing recording)...",
    /*  16 */ "Slow Micro-SD card",
    /*  17 */ "Firmware hash is empty",
    /*  18 */ "Castwell unknown error",
    /*  19 */ "Facebook unknown error",
    /*  20 */ "Output stream is not started",
    /*  21 */ "Custom RTMP broadcast unknown error",
    /*  22 */ "Another session of streaming or recording is running",
    /*  23 */ "Firmware update is in progress",
    /*  24 */ "Wrong Output resolution",
    /*  25 */ "Studio mode is not active",
    /*  26 */
    "Please, go live using mobile application for the first time. You can go live using Orvo "
    "button after",
    /*  27 */ "No Internet connection",
    /*  28 */ "Ethernet (or LTE 4G) and Sta mode not allowed",
    /*  29 */ "Network configuration error",
    /*  30 */
    "Orvo network configuration is not allowed during live streaming. Stop the stream to configure "
    "Orvo network.",
    /*  31 */ "Invalid command syntax.",
    /*  32 */ "Error when applying the settings",
    /*  33 */ "Youtube unknown error",
    /*  34 */ "Periscope unknown error",
    /*  35 */ "Unable to go live",
    /*  36 */ "Error while stopping broadcast",
    /*  37 */
    "Recording has been stopped due to insufficient disk recording speed. Please, use UHS Speed "
    "Class 3 (U3) SD card for 4K recording.",
    /*  38 */
    "Recording has been stopped due to insufficient disk recording speed. Please, use UHS Speed "
    "Class 1 (U1) SD card for 1080p recording.",
    /*  39 */ "Your plan does not allow this action.",
    /*  40 */ "Streams during your trial are limited in duration.",
    /*  41 */ "",
    /*  42 */ "Recording has stopped because the microSD card was removed.",
    /*  43 */ "Format: Please insert a micro-SD card inside your Orvo.",
    /*  44 */ "Format: micro-SD card error. Try a new card or format this card by another device.",
    /*  45 */ "Format: micro-SD card was ejected during format.",
    /*  46 */ "",
    /*  47 */ "",
    /*  48 */ "",
    /*  49 */ "RTMP error",
    /*  50 */ "No vantor connected",
    /*  51 */ "Vantor firmware update error",
    /*  52 */ "Couldn't perform recovery while recording",
    /*  53 */ "Couldn't open the file",
    /*  54 */ "The file has no recovery information",
    /*  55 */ "File recovery information is corrupted",
    /*  56 */ "The file has no avcc information",
    /*  57 */ "Couldn't read the file",
    /*  58 */ "Couldn't write the file",
    /*  59 */ "Recovery unknown error",
    /*  60 */ "Vantor firmware update is not allowed when the Orvo is in Remote Camera mode",
    /*  61 */ "",
    /*  62 */ "Stream Destination is No Longer Available",
    /*  63 */ "SdCard read/write error",
    /*  64 */ "Json parsing error",
    /*  65 */ "Can't open file",
    /*  66 */ "File was changed",
    /*  67 */ "Network error",
    /*  68 */ "Upload error",
    /*  69 */ "Can't set upload state",
    /*  70 */ "Upload not found",
    /*  71 */ "Upload disabled",
    /*  72 */ "Network error",
    /*  73 */ "The file is too large",
    /*  74 */ "microSD card error",
    /*  75 */ "microSD card error",
    /*  76 */ "microSD card error",
    /*  77 */
    "The Orvo button cannot start a multi-destination stream. Use the app to start your broadcast.",
    /*  78 */ "Unable to start Audio DSP",
    /*  79 */ "Previous operation has not finished",
    /*  80 */ "Unable to start remote audio session",
    /*  81 */ "Unable to start PPM session",
    /*  82 */ "Unable to connect to remote audio source",
    /*  83 */
    "External power is required to record in 4K. Connect Orvo to a Orvo Vantor or an external "
    "power source to continue.",
    /*  84 */ "Someone else is already blocking this camera. Please, try again later.",
    /*  85 */
    "Battery low. Please charge to 5% and connect an external power source to record in 4K.",
    /*  86 */ "",
    /*  87 */ "Camera type unsupported",
    /*  88 */ "",
    /*  89 */ "Please, try another encoder type",
    /*  90 */ "CameraError_TwitterApiError",
    /*  91 */ "CameraError_TwitterRawError",
    /*  92 */ "CameraError_StudioSessionActive",
    /*  93 */ "CameraError_NDIModeActive",
    /*  94 */ "CameraError_DideviveSessionActive",
    /*  95 */ "CameraError_WiredWebcamSessionActive",
    /*  96 */ "CameraError_WirelessWebcamSessionActive",
    /*  97 */ "CameraError_RecordingSessionActive",
    /*  98 */ "CameraError_BroadcastSessionActive",
    /*  99 */ "CameraError_OrvoAppSessionActive",
    /* 100 */ "CameraError_BluetoothSessionActive",
    /* 101 */ "CameraError_UserWaitDelay",
    /* 102 */ "CameraError_UserDeclineRequest",
};

}  // namespace

// Looks the code up directly as an array index, so the result for any code in range is whatever
// the table holds: ErrorText(31) gives "Invalid command syntax.", ErrorText(23) gives "Firmware
// update is in progress", and ErrorText(0) gives an empty text that callers cannot tell apart from
// a blank slot.
QString ErrorText(uint32_t code) {
    // The bound check must come before indexing; a code above kLastCameraError, including a
    // negative integer code that JudgeCommandAnswer converted to unsigned, returns this fixed text
    // instead of reading past the end of the table.
    if (code > kLastCameraError)
        return QStringLiteral("Illegal error code");
    // fromUtf8 builds a new QString from the table's pointer, so callers may keep or change the
    // result freely without affecting the table or later lookups of the same code.
    return QString::fromUtf8(kErrorTexts[code]);
}

}  // namespace cameraman

#pragma once
// The user settings of the tray program: QSettings in native format under
// "OrvoInc"/"OrvoWirelessWebcam" (on Linux an INI file under
// $XDG_CONFIG_HOME/OrvoInc/), opened anew for every access so that a value
// written is on disk when the call returns. A missing value reads as false
// or as an empty string.

#include <QString>
#include <QVariant>

namespace settings {

inline constexpr char kOrganization[] = "OrvoInc";
inline constexpr char kApplication[] = "OrvoWirelessWebcam";

inline constexpr char kLastUsedCamera[] = "LastUsedCamera";
inline constexpr char kCorvinSupport[] = "CorvinSupport";
inline constexpr char kForcedFullHD[] = "ForcedFullHD";
inline constexpr char kExplanationShowed[] = "ExplanationShowed";
inline constexpr char kMixpanelAllowed[] = "MixpanelAllowed";

bool Contains(const char* key);
bool ReadBool(const char* key);
QString ReadString(const char* key);
// Writes and syncs.
void Write(const char* key, const QVariant& value);

}  // namespace settings

#pragma once
// The program's own parts behind the controller's interfaces: the sessions
// manager, the tray panel, the updater, the analytics client, the problem
// report sender, the password store, the DNS-SD browsers and the dialogs.

#include "webcam/app/virtual_camera.h"

QVirtualCamera::Parts RealParts();

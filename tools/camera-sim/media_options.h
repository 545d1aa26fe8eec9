#pragma once
// What the simulated camera's media side (MVTP sender and clock) does, chosen
// on the command line next to the control options.

#include <QCommandLineParser>
#include <QString>

#include "tools/camera-sim/mvtp/mvtp_sender.h"
#include "tools/camera-sim/sync/sync_responder.h"

namespace camsim {

struct MediaOptions {
    bool enabled = true;  // --no-media: the control side alone
    camera_sim::MvtpSenderOptions mvtp;
    camera_sim::SyncResponderOptions sync;
    // Media paced and stamped by the camera clock (the one the sync port
    // answers with), rather than numbered from 0 on the host clock.
    bool camera_clock = false;
    // Encode at the size and bit rate each start_web_session asks for.
    bool follow_session_format = false;
};

void AddMediaOptions(QCommandLineParser& parser);

// Reads the parsed values over the defaults in `options`; false with a
// message on a bad value. Ports and the bind address come from the control
// options, so they are not read here.
bool ReadMediaOptions(const QCommandLineParser& parser, MediaOptions& options, QString& error);

}  // namespace camsim

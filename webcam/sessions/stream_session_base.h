#pragma once
// What the sessions manager sees of a stream session: the operations it
// calls on the GUI thread and the signals it forwards. QStreamSession is the
// real one; the manager's tests put a scripted one in its place.

#include <QObject>
#include <QString>

#include "webcam/sessions/stream_types.h"

class QStreamSessionBase : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~QStreamSessionBase() override = default;

    virtual void StartStreaming() = 0;
    virtual void StopStreaming() = 0;
    virtual void ChangeVideoFormat(VideoResolution resolution) = 0;
    virtual void Authorize(const QString& password) = 0;
    virtual void ResetDebugInfo() = 0;
    // The smoothed video bit rate in kbit/s; reading it restarts the meter.
    virtual double SmoothedRate() = 0;
    virtual bool IsHevc() const = 0;
    // "<width>x<height>" of the resolution last asked for.
    virtual QString ResolutionText() const = 0;
    // Set by a camera error until the camera connects again.
    virtual bool ErrorState() const = 0;

signals:
    void sessionConnected(const QString& name);
    void sessionDisconnected(const QString& name);
    void sessionReconnecting(const QString& name);
    void sessionError(const QString& name, const QString& err);
    void sessionAuthorized(const QString& id, int err_code, const QString& err_msg,
                           const QString& pwd);
    void sessionShouldDisconnect(const QString& id);
    void sessionSyncStats(const QString& name, const QString& dbg);
    void sessionAudioStats(const QString& name, const QString& dbg);
    void sessionVideoStats(const QString& name, const QString& dbg);
    void sessionVideoStarted(const QString& fw_version, const QString& serial_number,
                             qint64 source_type, const QString& os);
    void sessionVideoStopped(const QString& fw_version, const QString& serial_number,
                             qint64 source_type, const QString& os, qint64 duration);
};

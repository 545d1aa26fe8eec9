#pragma once
// The simulated camera's DNS-SD announcement through the system's
// avahi-daemon: its kind's service type, its control port and a TXT record,
// both changeable while it runs (as a camera changes its TXT record when its
// state changes, or its port when it restarts its service).

#include <QByteArray>
#include <QCommandLineParser>
#include <QList>
#include <QSocketNotifier>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace camsim {

struct AnnounceOptions {
    QString name;           // empty: no announcement
    QList<QByteArray> txt;  // "key=value" items
    QString txt_file;       // re-read on SIGUSR1
};

void AddAnnounceOptions(QCommandLineParser& parser);
bool ReadAnnounceOptions(const QCommandLineParser& parser, AnnounceOptions& options,
                         QString& error);

// A TXT file (the whole TXT record while it can be read): one "key=value" item per line; a line
// "port N" sets the port. Empty lines are skipped.
bool ReadTxtFile(const QString& path, QList<QByteArray>& txt, std::optional<uint16_t>& port,
                 QString& error);

// A descriptor that becomes readable after SIGUSR1 (installed on first call);
// read it empty with DrainReloadSignal.
int ReloadSignalFd();
void DrainReloadSignal();

class SimAnnouncer {
public:
    // `note` receives "announced NAME", "announce-error TEXT" and the like,
    // on Avahi's thread.
    SimAnnouncer(int kind, const QString& name, uint16_t port, const QList<QByteArray>& txt,
                 std::function<void(const QString&)> note);
    ~SimAnnouncer();
    SimAnnouncer(const SimAnnouncer&) = delete;
    SimAnnouncer& operator=(const SimAnnouncer&) = delete;

    // Publishes a new TXT record and/or port; the instance stays announced.
    void Update(const QList<QByteArray>& txt, uint16_t port);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The announcement as the program runs it: started once the control port is
// known, and on SIGUSR1 re-read from the TXT file (when one was given).
class AnnouncementRunner {
public:
    AnnouncementRunner(const AnnounceOptions& options, int kind, uint16_t port,
                       std::function<void(const QString&)> print);
    ~AnnouncementRunner();

private:
    void Reload();

    AnnounceOptions options_;
    uint16_t port_ = 0;
    std::function<void(const QString&)> print_;
    std::unique_ptr<SimAnnouncer> announcer_;
    std::unique_ptr<QSocketNotifier> reload_;
};

// Null when no announcement was asked for; throws std::runtime_error when
// avahi-client cannot start.
std::unique_ptr<AnnouncementRunner> StartAnnouncement(const AnnounceOptions& options, int kind,
                                                      uint16_t port,
                                                      std::function<void(const QString&)> print);

}  // namespace camsim

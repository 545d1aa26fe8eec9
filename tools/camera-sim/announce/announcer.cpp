/*
 * Announces a simulated camera over DNS-SD through Avahi and re-announces it when SIGUSR1 arrives.
 * Command-line options are read into AnnounceOptions, whose TXT items combine items derived from
 * the control options with the --txt items. StartAnnouncement makes an AnnouncementRunner, which
 * may take TXT items and a port from a file, starts a SimAnnouncer and watches a self-pipe that
 * the signal handler writes to. SimAnnouncer's State is shared between the caller's thread and
 * Avahi's poll thread. Its callbacks publish the records once the client is running, and Update
 * changes them under the poll lock.
 */
#include "tools/camera-sim/announce/announcer.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QFile>

#include <stdexcept>
#include <string>
#include <vector>

#include "tools/camera-sim/control/control_options.h"
#include "webcam/bonjour/camera_service_data.h"

namespace camsim {

void AddAnnounceOptions(QCommandLineParser& parser) {
    parser.addOption({QStringLiteral("announce"),
                      QStringLiteral("Announce the camera by DNS-SD under this instance name."),
                      QStringLiteral("NAME")});
    parser.addOption({QStringLiteral("txt"),
                      QStringLiteral("A TXT record item of the announcement (repeatable)."),
                      QStringLiteral("KEY=VALUE")});
    parser.addOption({QStringLiteral("txt-file"),
                      QStringLiteral("Re-read the TXT items (and a \"port N\" line) from this "
                                     "file on SIGUSR1."),
                      QStringLiteral("PATH")});
}

namespace {

// Returns the text before the first '=', or the whole item when it has none, so "fw_version=1" and
// "fw_version" share a key.
QByteArray KeyOf(const QByteArray& item) {
    const qsizetype eq = item.indexOf('=');
    return eq < 0 ? item : item.left(eq);
}

// What the camera the control options describe would publish: its name,
// and for a camera its firmware, protocol, serial number and modes.
QList<QByteArray> TxtFromControlOptions(const ControlOptions& control, const QString& name) {
    // Indexed by control.kind, so kind must be 0, 1 or 2; the caller checks this.
    static const char* const kNameKeys[] = {"camera_name", "didevive_name", "broadcaster_name"};
    const QByteArray display = name.toUtf8();
    QList<QByteArray> txt{QByteArray(kNameKeys[control.kind]) + '=' + display};
    if (control.kind == 0) {
        txt.append("fw_version=" + control.firmware_version.toUtf8());
        if (control.protocol_version >= 0)
            txt.append("webcam_protocol_version=" + QByteArray::number(control.protocol_version));
        // The serial number get_settings reports when --serial is not given.
        txt.append("serial_number=" + (control.serial.isEmpty() ? QByteArray("SN001000042")
                                                                : control.serial.toUtf8()));
        if (control.uvc_mode)
            txt.append("uvc_mode=true");
        if (control.ndi_mode)
            txt.append("ndi_mode=true");
        if (control.srt_mode)
            txt.append("srt_mode=true");
    } else if (!control.serial.isEmpty()) {
        txt.append((control.kind == 1 ? "didevive_id=" : "broadcaster_id=") +
                   control.serial.toUtf8());
    }
    // Only states whether a password is set, never the password itself.
    txt.append(control.password.isEmpty() ? "password_protected=false" : "password_protected=true");
    return txt;
}

}  // namespace

bool ReadAnnounceOptions(const QCommandLineParser& parser, AnnounceOptions& options,
                         QString& error) {
    options.name = parser.value(QStringLiteral("announce"));
    QList<QByteArray> given;
    for (const QString& item : parser.values(QStringLiteral("txt"))) {
        const QByteArray bytes = item.toUtf8();
        // 255 is the largest length that one TXT length byte can state.
        if (bytes.isEmpty() || bytes.size() > 255) {
            error = QStringLiteral("--txt items are 1 to 255 bytes");
            return false;
        }
        given.append(bytes);
    }
    // The TXT record follows the other options unless --txt says otherwise
    // (the program itself reports bad control options).
    ControlOptions control;
    QString ignored;
    // Derived items need a name and control options that read correctly with a known kind; any
    // error from reading the control options is dropped here.
    if (!options.name.isEmpty() && ReadControlOptions(parser, control, ignored) &&
        control.kind >= 0 && control.kind <= 2) {
        // A derived item is skipped when any --txt item has the same key, so --txt replaces it
        // rather than duplicating it. The kept derived items come first, followed by every --txt
        // item in order.
        for (const QByteArray& item : TxtFromControlOptions(control, options.name)) {
            bool overridden = false;
            for (const QByteArray& mine : given)
                overridden |= KeyOf(mine) == KeyOf(item);
            if (!overridden && item.size() <= 255)
                options.txt.append(item);
        }
    }
    options.txt += given;
    options.txt_file = parser.value(QStringLiteral("txt-file"));
    // Derived items exist only when a name is given, so a non-empty list without a name came from
    // --txt.
    if ((!options.txt.isEmpty() || !options.txt_file.isEmpty()) && options.name.isEmpty()) {
        error = QStringLiteral("--txt and --txt-file need --announce");
        return false;
    }
    // 63 bytes is the DNS limit for one label, and the instance name is published as a single
    // label.
    if (options.name.toUtf8().size() > 63) {
        error = QStringLiteral("--announce wants a name of at most 63 bytes");
        return false;
    }
    return true;
}

bool ReadTxtFile(const QString& path, QList<QByteArray>& txt, std::optional<uint16_t>& port,
                 QString& error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1").arg(path);
        return false;
    }
    // The outputs are cleared first, so on failure they hold whatever was parsed before the bad
    // line.
    txt.clear();
    port.reset();
    for (QByteArray line : file.readAll().split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        // A line such as "port 8080" sets the port; a later port line replaces an earlier one, and
        // a port line never becomes a TXT item.
        if (line.startsWith("port ")) {
            bool ok = false;
            const uint value = line.mid(5).trimmed().toUInt(&ok);
            if (!ok || value < 1 || value > 65535) {
                error = QStringLiteral("bad port line in %1").arg(path);
                return false;
            }
            port = static_cast<uint16_t>(value);
            continue;
        }
        if (line.size() > 255) {
            error = QStringLiteral("a TXT item longer than 255 bytes in %1").arg(path);
            return false;
        }
        txt.append(line);
    }
    return true;
}

namespace {

// This is a self-pipe: the signal handler writes to end 1 and the event loop watches end 0. Both
// ends are -1 until ReloadSignalFd creates the pipe.
int g_reload_pipe[2] = {-1, -1};

// Only write() is called here, which is allowed inside a signal handler. errno is restored so the
// interrupted code sees its own value, and because the pipe is non-blocking, a full pipe drops the
// byte instead of blocking.
void OnReloadSignal(int) {
    const char byte = 1;
    const int saved = errno;
    (void)!::write(g_reload_pipe[1], &byte, 1);
    errno = saved;
}

// DNS wire form of a name given as labels.
void AppendLabels(std::vector<uint8_t>& out, const std::vector<std::string>& labels) {
    // Each label is written as a length byte followed by its bytes, and a zero byte ends the name:
    // "_cw-cameraman._tcp.local" becomes 13 _cw-cameraman 4 _tcp 5 local 0.
    for (const std::string& label : labels) {
        out.push_back(static_cast<uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
}

// Splits an unescaped dotted name ("orvo-rig.local") into labels.
std::vector<std::string> DottedLabels(const std::string& dotted) {
    std::vector<std::string> labels;
    std::string current;
    for (char c : dotted) {
        // Empty labels from leading, trailing or doubled dots are dropped.
        if (c == '.') {
            if (!current.empty())
                labels.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        labels.push_back(current);
    return labels;
}

constexpr uint32_t kServiceTtl = 4500;  // avahi's own TTLs for a service's records
constexpr uint32_t kHostTtl = 120;

}  // namespace

// Creates the pipe and installs the SIGUSR1 handler on the first call. Later calls return the same
// read end, or -1 if the pipe could not be made. SA_RESTART makes system calls interrupted by the
// signal restart.
int ReloadSignalFd() {
    if (g_reload_pipe[0] < 0) {
        if (::pipe2(g_reload_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return -1;
        struct sigaction action {};
        action.sa_handler = OnReloadSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGUSR1, &action, nullptr);
    }
    return g_reload_pipe[0];
}

// Reads until the non-blocking pipe is empty, so several signals lead to one reload and the
// notifier stops reporting data.
void DrainReloadSignal() {
    char buffer[64];
    while (g_reload_pipe[0] >= 0 && ::read(g_reload_pipe[0], buffer, sizeof buffer) > 0) {
    }
}

// The announcement is three entry groups, so each part can change alone: the
// PTR records (present from start to end, so browsers never see the camera
// go while it changes), the SRV record (port) and the TXT record.
struct SimAnnouncer::State {
    std::function<void(const QString&)> note;
    std::string name;
    std::string type;  // "_cw-cameraman._tcp"
    AvahiThreadedPoll* poll = nullptr;
    // Below: Avahi thread, or under the poll lock.
    AvahiClient* client = nullptr;
    AvahiEntryGroup* ptr_group = nullptr;
    AvahiEntryGroup* srv_group = nullptr;
    AvahiEntryGroup* txt_group = nullptr;
    uint16_t port = 0;
    QList<QByteArray> txt;
    int established = 0;

    // Avahi joins and escapes the instance, type and domain into the text name that the records
    // are added under.
    std::string FullName() const {
        char full[AVAHI_DOMAIN_NAME_MAX] = {};
        avahi_service_name_join(full, sizeof full, name.c_str(), type.c_str(), "local");
        return full;
    }

    // The instance name stays one label even if it contains dots; only the type and the domain are
    // split.
    std::vector<uint8_t> InstanceWire() const {
        std::vector<std::string> labels{name};
        for (const std::string& l : DottedLabels(type + ".local"))
            labels.push_back(l);
        std::vector<uint8_t> wire;
        AppendLabels(wire, labels);
        return wire;
    }

    // Reads the client's last error, so client must be set before this is called.
    void Fail(const char* what) {
        note(QStringLiteral("announce-error %1: %2")
                 .arg(QLatin1String(what),
                      QString::fromUtf8(avahi_strerror(avahi_client_errno(client)))));
    }

    // Runs on Avahi's thread. established counts the groups that reached ESTABLISHED since Publish
    // reset it, and the note is printed once all three have.
    static void GroupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
            // The PTR group comes up first and with the others; each change
            // re-establishes one group.
            if (++self->established >= 3)
                self->note(QStringLiteral("announced %1").arg(QString::fromStdString(self->name)));
        } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            self->note(QStringLiteral("announce-error name collision"));
        } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
            // The client is taken from the group so that Fail can read its error.
            self->client = avahi_entry_group_get_client(group);
            self->Fail("entry group");
        }
    }

    // Adds two shared PTR records (class 1, type 12). The service type points at the instance, and
    // the DNS-SD enumeration name points at the type, so browsers that list service types find it.
    bool AddPtr() {
        const std::string type_name = type + ".local";
        const std::vector<uint8_t> instance = InstanceWire();
        std::vector<uint8_t> type_wire;
        AppendLabels(type_wire, DottedLabels(type_name));
        return avahi_entry_group_add_record(ptr_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            AvahiPublishFlags(0), type_name.c_str(), 1, 12,
                                            kServiceTtl, instance.data(), instance.size()) >= 0 &&
               avahi_entry_group_add_record(ptr_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            AvahiPublishFlags(0), "_services._dns-sd._udp.local", 1,
                                            12, kServiceTtl, type_wire.data(),
                                            type_wire.size()) >= 0 &&
               avahi_entry_group_commit(ptr_group) >= 0;
    }

    // The SRV data (type 33) is priority 0, weight 0, the port in big-endian order (8080 becomes
    // 0x1F 0x90) and the host name in wire form. AVAHI_PUBLISH_UNIQUE marks the record as owned by
    // this host alone.
    bool AddSrv() {
        std::vector<uint8_t> data{
            0, 0, 0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
        const char* host = avahi_client_get_host_name_fqdn(client);
        AppendLabels(data, DottedLabels(host ? host : "localhost.local"));
        return avahi_entry_group_add_record(srv_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            AVAHI_PUBLISH_UNIQUE, FullName().c_str(), 1, 33,
                                            kHostTtl, data.data(), data.size()) >= 0 &&
               avahi_entry_group_commit(srv_group) >= 0;
    }

    // The TXT data (type 16) is the items in order, each a length byte followed by its bytes; each
    // item is limited to 255 bytes before it reaches here.
    bool AddTxt() {
        std::vector<uint8_t> data;
        for (const QByteArray& item : txt) {
            data.push_back(static_cast<uint8_t>(item.size()));
            data.insert(data.end(), item.begin(), item.end());
        }
        if (data.empty())
            data.push_back(0);  // an empty TXT record is one empty string
        return avahi_entry_group_add_record(txt_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            AVAHI_PUBLISH_UNIQUE, FullName().c_str(), 1, 16,
                                            kServiceTtl, data.data(), data.size()) >= 0 &&
               avahi_entry_group_commit(txt_group) >= 0;
    }

    // The groups are made once and kept; after a reset they are filled again here.
    void Publish() {
        if (!ptr_group) {
            ptr_group = avahi_entry_group_new(client, GroupCallback, this);
            srv_group = avahi_entry_group_new(client, GroupCallback, this);
            txt_group = avahi_entry_group_new(client, GroupCallback, this);
            if (!ptr_group || !srv_group || !txt_group) {
                Fail("entry group");
                return;
            }
        }
        established = 0;
        // The calls short-circuit, so a failure stops the later groups from being added; PTR is
        // always committed last.
        if (!AddSrv() || !AddTxt() || !AddPtr())
            Fail("publish");
    }

    // The callback can run before avahi_client_new returns, so client is taken from the argument
    // rather than from the constructor.
    static void ClientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        self->client = c;
        if (state == AVAHI_CLIENT_S_RUNNING) {
            self->Publish();
        } else if (state == AVAHI_CLIENT_FAILURE) {
            self->Fail("client");
        } else if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
            // The host name changes: everything is published again once running.
            for (AvahiEntryGroup* g : {self->ptr_group, self->srv_group, self->txt_group}) {
                if (g)
                    avahi_entry_group_reset(g);
            }
        }
    }
};

SimAnnouncer::SimAnnouncer(int kind, const QString& name, uint16_t port,
                           const QList<QByteArray>& txt, std::function<void(const QString&)> note)
    : state_(std::make_unique<State>()) {
    state_->note = std::move(note);
    state_->name = name.toStdString();
    state_->type = bonjour::ServiceTypeOfKind(kind).toStdString();
    state_->port = port;
    state_->txt = txt;
    // An unknown kind gives an empty type, so the constructor throws before any Avahi object
    // exists.
    if (state_->type.empty())
        throw std::runtime_error("no service type for this kind");
    state_->poll = avahi_threaded_poll_new();
    if (!state_->poll)
        throw std::runtime_error("cannot make Avahi's poll");
    int error = 0;
    state_->client = avahi_client_new(avahi_threaded_poll_get(state_->poll), AVAHI_CLIENT_NO_FAIL,
                                      &State::ClientCallback, state_.get(), &error);
    if (!state_->client) {
        avahi_threaded_poll_free(state_->poll);
        throw std::runtime_error(std::string("cannot reach avahi-daemon: ") +
                                 avahi_strerror(error));
    }
    // From here on, callbacks run on Avahi's thread, and State is touched elsewhere only under the
    // poll lock.
    avahi_threaded_poll_start(state_->poll);
}

SimAnnouncer::~SimAnnouncer() {
    // Stops Avahi's thread first so that no callback runs while the client is freed.
    avahi_threaded_poll_stop(state_->poll);
    // Freeing the client withdraws the records (goodbye packets).
    avahi_client_free(state_->client);
    avahi_threaded_poll_free(state_->poll);
}

// Runs under the poll lock, so Avahi's thread cannot run callbacks meanwhile. While the client is
// running, only the groups whose values changed are reset and refilled, and the PTR group stays.
// Before that, the values are only stored, and Publish uses them once the client runs.
void SimAnnouncer::Update(const QList<QByteArray>& txt, uint16_t port) {
    avahi_threaded_poll_lock(state_->poll);
    State& s = *state_;
    if (s.ptr_group && avahi_client_get_state(s.client) == AVAHI_CLIENT_S_RUNNING) {
        if (txt != s.txt) {
            s.txt = txt;
            avahi_entry_group_reset(s.txt_group);
            if (!s.AddTxt())
                s.Fail("TXT update");
        }
        if (port != s.port) {
            s.port = port;
            avahi_entry_group_reset(s.srv_group);
            if (!s.AddSrv())
                s.Fail("port update");
        }
    } else {
        s.txt = txt;
        s.port = port;
    }
    avahi_threaded_poll_unlock(state_->poll);
}

// Reads the TXT file once at start. If the file cannot be read, the --txt items are used and the
// error is not shown.
AnnouncementRunner::AnnouncementRunner(const AnnounceOptions& options, int kind, uint16_t port,
                                       std::function<void(const QString&)> print)
    : options_(options), port_(port), print_(std::move(print)) {
    QList<QByteArray> txt = options_.txt;
    if (!options_.txt_file.isEmpty()) {
        // The file, when it can be read at start, wins over --txt.
        std::optional<uint16_t> file_port;
        QString error;
        if (ReadTxtFile(options_.txt_file, txt, file_port, error)) {
            if (file_port)
                port_ = *file_port;
        } else {
            txt = options_.txt;
        }
    }
    // print_ is shared with the announcer, whose notes may come from Avahi's thread.
    announcer_ = std::make_unique<SimAnnouncer>(kind, options_.name, port_, txt, print_);
    // The notifier fires on the event loop whenever the signal handler has written to the pipe.
    reload_ = std::make_unique<QSocketNotifier>(ReloadSignalFd(), QSocketNotifier::Read);
    QObject::connect(reload_.get(), &QSocketNotifier::activated, [this] { Reload(); });
}

AnnouncementRunner::~AnnouncementRunner() = default;

void AnnouncementRunner::Reload() {
    // The pipe is drained first, so a signal that arrives during the reload triggers another
    // reload.
    DrainReloadSignal();
    if (options_.txt_file.isEmpty()) {
        print_(QStringLiteral("announce-error SIGUSR1 without --txt-file"));
        return;
    }
    QList<QByteArray> txt;
    std::optional<uint16_t> port;
    QString error;
    if (!ReadTxtFile(options_.txt_file, txt, port, error)) {
        print_(QStringLiteral("announce-error %1").arg(error));
        return;
    }
    // Without a port line the last port is kept, so removing the line does not restore the
    // starting port.
    if (port)
        port_ = *port;
    announcer_->Update(txt, port_);
    print_(QStringLiteral("reannounced port=%1 items=%2").arg(port_).arg(txt.size()));
}

std::unique_ptr<AnnouncementRunner> StartAnnouncement(const AnnounceOptions& options, int kind,
                                                      uint16_t port,
                                                      std::function<void(const QString&)> print) {
    // No --announce name means no announcement and a null runner.
    if (options.name.isEmpty())
        return nullptr;
    return std::make_unique<AnnouncementRunner>(options, kind, port, std::move(print));
}

}  // namespace camsim

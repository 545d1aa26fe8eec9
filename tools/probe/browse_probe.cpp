/*
 * Runs the probe's browse mode. Options are parsed first; then a Bonjour browser's signals are
 * connected to printers that write one JSON object per line to stdout, each tagged with "event",
 * and the Qt event loop runs until a termination signal or the optional timer quits it. Added and
 * updated services are followed by a service_record line when the browser holds a record for the
 * name. Every line is flushed at once, so a reader on a pipe sees events as they happen.
 */
#include "tools/probe/browse_probe.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cmath>
#include <cstdio>

#include "platform/termination.h"
#include "webcam/bonjour/bonjour_browser.h"
#include "webcam/cameraman/rapidjson.h"

namespace probe {
namespace {

const char kUsage[] =
    "usage: orvo-probe --browse [--kind 0|1|2] [--seconds N]\n"
    "  --browse             list the cameras DNS-SD finds, as the tray program does\n"
    "  --kind 0|1|2         camera, multicam host, broadcaster (default 0)\n"
    "  --seconds N          stop after N seconds (default: until SIGINT/SIGTERM)\n";

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Passes the UTF-8 length explicitly, so the value need not end at a NUL.
void Text(Writer& writer, const char* key, const QString& value) {
    writer.Key(key);
    const QByteArray utf8 = value.toUtf8();
    writer.String(utf8.constData(), static_cast<rapidjson::SizeType>(utf8.size()));
}

// Newline and flush make each object one complete line as soon as it is printed.
void Emit(const rapidjson::StringBuffer& buffer) {
    std::fwrite(buffer.GetString(), 1, buffer.GetSize(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// display_name is written only when given: service_added passes it, service_updated omits it.
void PrintNamed(const char* event, const QString& name, const QString* display_name = nullptr) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    Text(writer, "event", QString::fromLatin1(event));
    Text(writer, "name", name);
    if (display_name)
        Text(writer, "display_name", *display_name);
    writer.EndObject();
    Emit(buffer);
}

void PrintError(int code) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    Text(writer, "event", QStringLiteral("browse_error"));
    writer.Key("code");
    writer.Int(code);
    writer.EndObject();
    Emit(buffer);
}

void PrintRecord(const QString& name, const bonjour::QCameraServiceData& record) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    Text(writer, "event", QStringLiteral("service_record"));
    Text(writer, "name", name);
    writer.Key("kind");
    writer.Int(record.kind());
    Text(writer, "display_name", record.displayName());
    // The record's concrete type decides the extra fields: Orvo records add firmware, serial and
    // protocol flags, hub records add identifier and os, and other records print only the common
    // fields.
    const auto* orvo = dynamic_cast<const bonjour::QOrvoServiceData*>(&record);
    const auto* hub = dynamic_cast<const bonjour::QHubServiceData*>(&record);
    if (hub)
        Text(writer, "identifier", record.identifier());
    Text(writer, "host", record.hostTarget());
    Text(writer, "address", record.cameraAddress().toString());
    Text(writer, "local_address", record.localAddress().toString());
    writer.Key("port");
    writer.Uint(record.port());
    writer.Key("interface");
    writer.Uint(record.interfaceIndex());
    writer.Key("announcements");
    writer.Uint(record.announcementCount());
    writer.Key("battery");
    writer.Int(record.battery());
    writer.Key("password_protected");
    writer.Bool(record.isPasswordProtected());
    writer.Key("hevc");
    writer.Bool(record.isHevcCapable());
    writer.Key("model");
    writer.Uint(record.modelIndex());
    writer.Key("activity_flags");
    writer.Uint(record.activityFlags());
    Text(writer, "activity", record.activityText());
    writer.Key("streaming_active");
    writer.Bool(record.isStreamingActive());
    Text(writer, "busy_message", record.busyMessage());
    if (orvo) {
        writer.Key("firmware");
        // Firmware is printed as the array [major, minor, patch].
        writer.StartArray();
        writer.Uint(orvo->firmwareMajor());
        writer.Uint(orvo->firmwareMinor());
        writer.Uint(orvo->firmwarePatch());
        writer.EndArray();
        Text(writer, "serial", orvo->serialNumber());
        writer.Key("protocol_too_old");
        writer.Bool(orvo->isProtocolTooOld());
        writer.Key("protocol_too_new");
        writer.Bool(orvo->isProtocolTooNew());
    }
    if (hub)
        Text(writer, "os", hub->operatingSystem());
    writer.EndObject();
    Emit(buffer);
}

}  // namespace

bool WantsBrowse(const QStringList& arguments) {
    return arguments.contains(QStringLiteral("--browse"));
}

int RunBrowse(QCoreApplication& app, const QStringList& arguments) {
    int kind = 0;
    int stop_after_ms = -1;
    // The program name is not in the list; options may come in any order and --browse itself is
    // skipped.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& name = arguments[i];
        if (name == QLatin1String("--browse"))
            continue;
        if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // An option needs a following value; a trailing --kind or --seconds falls through to the
        // unknown-or-incomplete error.
        if ((name == QLatin1String("--kind") || name == QLatin1String("--seconds")) &&
            i + 1 < arguments.size()) {
            const QString value = arguments[++i];
            bool ok = false;
            if (name == QLatin1String("--kind")) {
                kind = value.toInt(&ok);
                if (!ok || kind < 0 || kind > 2) {
                    std::fputs("orvo-probe: --kind wants 0, 1 or 2\n", stderr);
                    return 2;
                }
            } else {
                const double seconds = value.toDouble(&ok);
                // Up to a day: QTimer counts milliseconds in an int.
                if (!ok || !(seconds >= 0.0) || seconds > 86400.0) {
                    std::fputs("orvo-probe: --seconds wants 0 to 86400\n", stderr);
                    return 2;
                }
                // 1.5 seconds gives 1500 ms; the 86400 limit gives 86,400,000, which fits an int.
                stop_after_ms = static_cast<int>(std::lround(seconds * 1000.0));
            }
            continue;
        }
        std::fprintf(stderr, "orvo-probe: unknown or incomplete argument '%s' with --browse\n%s",
                     qPrintable(name), kUsage);
        return 2;
    }

    // The browser and the lambdas that capture it by reference live until exec returns within this
    // scope.
    bonjour::QBonjourBrowser browser;
    QObject::connect(&browser, &bonjour::QBonjourBrowser::error,
                     [](int code) { PrintError(code); });
    const auto print_record = [&browser](const QString& name) {
        const QCameraService record = browser.services().value(name);
        // A record that tests false prints nothing, leaving only the named event line.
        if (record)
            PrintRecord(name, *record);
    };
    QObject::connect(&browser, &bonjour::QBonjourBrowser::ServiceAdded,
                     [&](const QString& name, const QString& display_name) {
                         PrintNamed("service_added", name, &display_name);
                         print_record(name);
                     });
    QObject::connect(&browser, &bonjour::QBonjourBrowser::ServiceUpdated, [&](const QString& name) {
        PrintNamed("service_updated", name);
        print_record(name);
    });
    QObject::connect(&browser, &bonjour::QBonjourBrowser::ServiceRemoved,
                     [](const QString& name) { PrintNamed("service_removed", name); });

    // The event loop quits when the termination descriptor becomes readable.
    QSocketNotifier termination(platform::TerminationSignalFd(), QSocketNotifier::Read);
    QObject::connect(&termination, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    // With --seconds 0 the loop quits on its first pass; without the option it runs until
    // terminated.
    if (stop_after_ms >= 0)
        QTimer::singleShot(stop_after_ms, &app, &QCoreApplication::quit);

    // Browsing starts only after every signal is connected, so no early event goes unprinted.
    browser.browse(bonjour::ServiceTypeOfKind(kind), kind);
    app.exec();
    // Returns 0 whether the loop ended by signal or by timer.
    return 0;
}

}  // namespace probe

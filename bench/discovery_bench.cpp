// Time from a camera's announcement to QBonjourBrowser's ServiceAdded, beside
// the time avahi-browse (-r -p, started before the announcement and running
// through it) takes to print the same instance resolved; both clocks start
// when avahi-publish is started. Median of 20 announcements by default.
//
// Runs inside the discovery rig (a private mDNS network; needs root):
//   tests/rig/dnssd-rig.sh run -- build/bin/discovery_bench [--rounds N]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "webcam/base/log/wlog_manager.h"
#include "webcam/bonjour/bonjour_browser.h"

namespace {

// Polls `done`, letting Qt deliver queued events for up to 5 ms and then sleeping 0.5 ms between
// checks. It returns false once more than `timeout_ms` has passed without `done` becoming true, so
// a condition that is never true turns this into a plain event-pumping wait.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(500);
    }
    return true;
}

// When the browser logged its browse answer and its resolve answer, so the
// time splits into the three DNS-SD steps.
class StageClock final : public utils::CWLogManager::IObserver {
public:
    // The registration member is built from this object, so log lines reach `Write` for as long as
    // this object lives; `clock_` must outlive it.
    explicit StageClock(const QElapsedTimer& clock) : clock_(clock), registration_(*this) {}
    // Each timestamp is taken once per round: the `< 0` checks keep the first matching line, and
    // main resets both to -1 before each announcement. While `expected` is empty, before the first
    // round, every line is ignored.
    void Write(int32_t, const wchar_t* text, int32_t length) override {
        const QString line = QString::fromWCharArray(text, length);
        if (expected.isEmpty())
            return;
        // A browse answer is a log line ending in "]: Add " and the instance name, e.g. "...]: Add
        // Bench3".
        if (browse_at < 0 && line.endsWith(QStringLiteral("]: Add ") + expected))
            browse_at = clock_.nsecsElapsed();
        // A resolve answer has "]: Bench3." somewhere and ends with " has been added.". The
        // trailing dot keeps "Bench3" from matching "Bench30".
        if (resolve_at < 0 && line.contains(QStringLiteral("]: ") + expected + QLatin1Char('.')) &&
            line.endsWith(QStringLiteral(" has been added.")))
            resolve_at = clock_.nsecsElapsed();
    }
    void Flush() override {}

    QString expected;
    qint64 browse_at = -1;
    qint64 resolve_at = -1;

private:
    const QElapsedTimer& clock_;
    utils::CWLogManager::Registration registration_;
};

// Takes a copy because it sorts. With an even count it averages the two middle values, e.g. 20
// rounds gives the mean of the 10th and 11th smallest.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int rounds = 20;
    const QStringList args = app.arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--rounds"));
    // `at > 0` skips index 0, the program itself. A missing or non-numeric count gives 0 from
    // `toInt`, which `std::max` raises to 1.
    if (at > 0 && at + 1 < args.size())
        rounds = std::max(1, args[at + 1].toInt());
    if (qEnvironmentVariableIsEmpty("ORVO_DNSSD_RIG")) {
        std::fprintf(stderr,
                     "discovery_bench: run it inside the rig: tests/rig/dnssd-rig.sh run -- %s\n",
                     argv[0]);
        return 2;
    }
    const QString type = QStringLiteral("_cw-cameraman._tcp");

    QElapsedTimer clock;
    clock.start();
    StageClock stages(clock);
    bonjour::QBonjourBrowser browser;
    QString expected;
    qint64 ours_at = -1;
    QObject::connect(&browser, &bonjour::QBonjourBrowser::ServiceAdded,
                     [&](const QString& name, const QString&) {
                         if (name == expected && ours_at < 0)
                             ours_at = clock.nsecsElapsed();
                     });
    bool removed = false;
    QObject::connect(&browser, &bonjour::QBonjourBrowser::ServiceRemoved,
                     [&](const QString& name) { removed |= name == expected; });
    // Browsing starts before avahi-browse and before any announcement, so both watchers are
    // already listening when each name is published.
    browser.browse(type, 0);

    QProcess avahi_browse;
    qint64 theirs_at = -1;
    QByteArray pending;
    // The time is taken once per read and applied to every complete line in that chunk. `pending`
    // keeps an unfinished last line until its newline arrives in a later read.
    QObject::connect(&avahi_browse, &QProcess::readyReadStandardOutput, [&] {
        const qint64 now = clock.nsecsElapsed();
        pending += avahi_browse.readAllStandardOutput();
        qsizetype end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            // "=;iface;IPv4;Name;type;domain;host;address;port;txt" once resolved.
            const QList<QByteArray> fields = line.split(';');
            // Only resolved lines, whose first field is "=", with the instance name in the fourth
            // field count, and only the first one per round.
            if (fields.size() > 3 && fields[0] == "=" && fields[3] == expected.toUtf8() &&
                theirs_at < 0)
                theirs_at = now;
        }
    });
    // avahi-browse runs under `stdbuf -oL`, so its output is line-buffered and each resolved line
    // reaches the pipe when it is printed.
    avahi_browse.start(QStringLiteral("stdbuf"),
                       {QStringLiteral("-oL"), QStringLiteral("avahi-browse"), QStringLiteral("-r"),
                        QStringLiteral("-p"), type});
    if (!avahi_browse.waitForStarted(5000)) {
        std::fprintf(stderr, "discovery_bench: cannot start avahi-browse\n");
        return 1;
    }
    // A condition that is never true just pumps events for one second, giving the browser and
    // avahi-browse time to settle before the first announcement.
    WaitUntil([] { return false; }, 1000);

    std::vector<double> ours_ms;
    std::vector<double> theirs_ms;
    std::vector<double> browse_ms;
    std::vector<double> resolve_ms;
    for (int i = 0; i < rounds; ++i) {
        // Each round publishes a new name, Bench0, Bench1 and so on, so an answer left over from
        // an earlier round cannot match.
        expected = QStringLiteral("Bench%1").arg(i);
        ours_at = theirs_at = -1;
        stages.expected = expected;
        stages.browse_at = stages.resolve_at = -1;
        removed = false;
        QProcess publish;
        // `start` is read just before avahi-publish is started, so both measured delays include
        // the publisher's own start-up.
        const qint64 start = clock.nsecsElapsed();
        publish.start(QStringLiteral("avahi-publish"),
                      {QStringLiteral("-s"), expected, type, QStringLiteral("5000"),
                       QStringLiteral("camera_name=Bench"), QStringLiteral("fw_version=1.0.0")});
        // The round needs both answers. Missing either within 15 s ends the whole bench with
        // status 1 and no medians.
        const bool both = WaitUntil([&] { return ours_at >= 0 && theirs_at >= 0; }, 15000);
        if (!both) {
            std::fprintf(stderr, "discovery_bench: round %d timed out (ours %s, avahi-browse %s)\n",
                         i, ours_at >= 0 ? "seen" : "missing", theirs_at >= 0 ? "seen" : "missing");
            return 1;
        }
        ours_ms.push_back((ours_at - start) / 1e6);
        theirs_ms.push_back((theirs_at - start) / 1e6);
        browse_ms.push_back((stages.browse_at - start) / 1e6);
        resolve_ms.push_back((stages.resolve_at - start) / 1e6);
        std::printf(
            "round %2d: browse %7.1f, resolve %7.1f, ServiceAdded %7.1f ms; avahi-browse %7.1f "
            "ms\n",
            i, browse_ms.back(), resolve_ms.back(), ours_ms.back(), theirs_ms.back());
        std::fflush(stdout);
        publish.terminate();
        publish.waitForFinished(5000);
        // Waits for the browser to report this name removed before the next round, so one round's
        // removal is not seen during the next. The result is not checked: after 10 s the next
        // round starts anyway.
        WaitUntil([&] { return removed; }, 10000);
    }
    avahi_browse.terminate();
    avahi_browse.waitForFinished(5000);

    std::printf("medians: browse answer %.1f ms, resolve answer %.1f ms\n", Median(browse_ms),
                Median(resolve_ms));
    const double ours = Median(ours_ms);
    const double theirs = Median(theirs_ms);
    std::printf(
        "announcement to ServiceAdded: median %.1f ms; avahi-browse -r -p resolved: median %.1f "
        "ms; ratio %.2f (target <= 1.00) over %d announcements\n",
        ours, theirs, theirs > 0 ? ours / theirs : 0.0, rounds);
    return 0;
}

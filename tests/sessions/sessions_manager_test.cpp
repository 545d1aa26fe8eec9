// The sessions manager over a fake device pair and scripted sessions: the
// client poll, stream start/stop/re-size, the animation ticks and the live
// path's time-stamp rule.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTimerEvent>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webcam/sessions/idle_animation.h"
#include "webcam/sessions/sessions_manager.h"

namespace {

// One video write as the fake received it; plane0 is filled only for format 0 with a non-null
// first plane, every other write keeps just its header fields.
struct Write {
    int64_t timestamp;
    uint32_t format;
    uint32_t width;
    uint32_t height;
    uint32_t stride0;
    std::vector<uint8_t> plane0;
};

// All state lives in a Shared block held through a shared_ptr, so the fixture keeps reading it
// after the manager takes ownership of the fake; every method locks the mutex because the
// manager's output thread (started in DestructionWithTheOutputThreadRunningIsPrompt) may write
// while the test reads.
class FakeDevices : public ISessionDevices {
public:
    struct Shared {
        std::mutex mutex;
        uint32_t video_status = 0;
        uint32_t height = 0;
        uint32_t audio_status = 0;
        std::vector<Write> video;
        size_t audio_writes = 0;
    };
    explicit FakeDevices(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

    // On a kStatusFailed status the out-parameters are left untouched and only the status word
    // reaches the manager; the test cases use 0xFFFFFFFF for such a failed query.
    uint32_t VideoStatus(uint32_t* word1, uint32_t* height, uint32_t* word3) override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        if (s_->video_status != kStatusFailed) {
            *word1 = 0;
            *height = s_->height;
            *word3 = 0;
        }
        return s_->video_status;
    }
    uint32_t AudioStatus() override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        return s_->audio_status;
    }
    void WriteVideo(int64_t timestamp, uint32_t format, uint32_t width, uint32_t height,
                    const uint8_t* plane0, uint32_t stride0, const uint8_t*, uint32_t,
                    const uint8_t*, uint32_t) override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        Write w{timestamp, format, width, height, stride0, {}};
        // Copies stride0 × height bytes of the packed first plane, e.g. 2560 × 720 = 1,843,200
        // bytes for a 720p animation picture, so AnimationIsWrittenUntilTheFirstLivePicture can
        // compare pixels.
        if (format == 0 && plane0)
            w.plane0.assign(plane0, plane0 + size_t{stride0} * height);
        s_->video.push_back(std::move(w));
    }
    // Audio writes are only counted.
    void WriteAudio(uint32_t, uint32_t, const uint8_t*, uint64_t, int64_t) override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        ++s_->audio_writes;
    }

private:
    std::shared_ptr<Shared> s_;
};

// Each session call appends a string to the fixture's vector, so tests check the exact order of
// format changes, starts and stops; SmoothedRate's fixed 1234.5 shows up in the sessionUserStats
// signal, and error drives ErrorState.
class FakeSession : public QStreamSessionBase {
public:
    explicit FakeSession(std::vector<std::string>* calls) : calls_(calls) {}
    void StartStreaming() override { calls_->push_back("start"); }
    void StopStreaming() override { calls_->push_back("stop"); }
    void ChangeVideoFormat(VideoResolution r) override {
        calls_->push_back("format " + std::to_string(r));
        resolution_ = r;
    }
    void Authorize(const QString& pwd) override {
        calls_->push_back("authorize " + pwd.toStdString());
    }
    void ResetDebugInfo() override { calls_->push_back("reset"); }
    double SmoothedRate() override { return 1234.5; }
    bool IsHevc() const override { return false; }
    QString ResolutionText() const override { return QStringLiteral("?"); }
    bool ErrorState() const override { return error; }
    bool error = false;

private:
    std::vector<std::string>* calls_;
    VideoResolution resolution_ = 1;
};

// Nanoseconds per millisecond, for moving the injected clocks.
constexpr int64_t kMs = 1'000'000;

class ManagerTest : public ::testing::Test {
protected:
    // Builds a manager whose clocks read steady_ns and host_ns, so tests move time by editing
    // those fields; with the poll timer off, UpdateClientActivityMap runs only when a test calls
    // it. The session factory counts sessions, keeps the last arguments and a raw pointer to the
    // newest session, which the manager keeps alive through the returned shared_ptr.
    std::unique_ptr<QStreamSessionsManager> Make(bool output_thread = false) {
        QStreamSessionsManager::Dependencies d;
        d.devices = std::make_unique<FakeDevices>(devices);
        d.make_session = [this](const QStreamSessionsManager::SessionArgs& args) {
            ++sessions_made;
            last_args = args;
            auto s = std::make_shared<FakeSession>(&calls);
            session = s.get();
            return s;
        };
        d.steady_now = [this] { return steady_ns; };
        d.host_now = [this] { return host_ns; };
        d.start_poll_timer = false;
        d.start_output_thread = output_thread;
        return std::make_unique<QStreamSessionsManager>(std::move(d));
    }

    void Add(QStreamSessionsManager& m, const QString& id = QStringLiteral("cam-a")) {
        m.AddDevice(id, QStringLiteral("Camera"), QHostAddress(QStringLiteral("10.0.0.2")), 7000,
                    QHostAddress(QStringLiteral("10.0.0.1")), 3, QStringLiteral("os"),
                    QStringLiteral("pw"), false, false, 0);
    }

    // What the fake reports at the next poll; all three words are set each time, so nothing
    // carries over from an earlier step.
    void Status(uint32_t video, uint32_t height, uint32_t audio) {
        std::lock_guard<std::mutex> lock(devices->mutex);
        devices->video_status = video;
        devices->height = height;
        devices->audio_status = audio;
    }

    std::shared_ptr<FakeDevices::Shared> devices = std::make_shared<FakeDevices::Shared>();
    std::vector<std::string> calls;
    FakeSession* session = nullptr;
    int sessions_made = 0;
    QStreamSessionsManager::SessionArgs last_args;
    // Steady time drives the idle time-out; host time becomes the session's host base (checked
    // against last_args.host_base_ns) and feeds the animation stamps.
    int64_t steady_ns = 100 * 1'000'000'000LL;
    int64_t host_ns = 50 * 1'000'000'000LL;
};

using Calls = std::vector<std::string>;

// Each case starts a fresh manager and runs its steps as: advance steady time, set the status
// words, poll once. Height 720 gives resolution 3 and 1080 gives 4 (a stop, format change and
// start), 600 keeps the current one, and a microphone alone starts at resolution 1. Idle of
// exactly 10,000 ms keeps the stream and 10,001 ms stops it; audio activity at 9,000 ms restarts
// the count, so 9,000 ms more stays under the limit.
TEST_F(ManagerTest, ClientPollCases) {
    struct Step {
        uint32_t video;  // status word; 0xFFFFFFFF a failed query
        uint32_t height;
        uint32_t audio;
        int64_t advance_ms;  // steady time moved before the tick
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Calls calls;
        bool started;  // client 1 at the end
        VideoResolution resolution;
    };
    const Case cases[] = {
        {"nobody reads", {{0, 0, 0, 0}, {0, 0, 0, 200}}, {}, false, 1},
        {"720 starts client 1 at 1280x720", {{1, 720, 0, 0}}, {"format 3", "start"}, true, 3},
        {"720 then 1080 restarts at 1920x1080",
         {{1, 720, 0, 0}, {1, 1080, 0, 200}},
         {"format 3", "start", "stop", "format 4", "start"},
         true,
         4},
        {"600 keeps the last", {{1, 720, 0, 0}, {1, 600, 0, 200}}, {"format 3", "start"}, true, 3},
        {"microphone only stays at 480p", {{0, 0, 1, 0}}, {"start"}, true, 1},
        {"failed video query changes nothing", {{0xFFFFFFFF, 720, 1, 0}}, {}, false, 1},
        {"failed audio query changes nothing", {{1, 720, 0xFFFFFFFF, 0}}, {}, false, 1},
        {"idle 10,000 ms keeps the stream",
         {{1, 720, 0, 0}, {0, 0, 0, 10'000}},
         {"format 3", "start"},
         true,
         3},
        {"idle 10,001 ms stops it",
         {{1, 720, 0, 0}, {0, 0, 0, 10'001}},
         {"format 3", "start", "stop"},
         false,
         3},
        {"activity resets the time-out",
         {{1, 720, 0, 0}, {0, 0, 1, 9'000}, {0, 0, 0, 9'000}},
         {"format 3", "start"},
         true,
         3},
    };
    // calls is cleared per case; the devices block is shared, but Status overwrites it on every
    // step.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        auto m = Make();
        Add(*m);
        for (const Step& s : c.steps) {
            steady_ns += s.advance_ms * kMs;
            Status(s.video, s.height, s.audio);
            m->UpdateClientActivityMap();
        }
        EXPECT_EQ(calls, c.calls);
        const auto state = m->CameraStateOf(QStringLiteral("cam-a"));
        // Client 1 counts as started only if it is present and the first element of its pair is
        // true.
        const bool started = state.clients.count(1) && state.clients.at(1).first;
        EXPECT_EQ(started, c.started);
        EXPECT_EQ(state.current_resolution, c.resolution);
        EXPECT_EQ(m->HasActiveClients(), c.started);
    }
}

// live_video survives the 720 to 1080 restart, but after a time-out a fresh start clears it, so
// the new stream opens with the animation.
TEST_F(ManagerTest, ResolutionChangeKeepsLiveVideoAndAStartClearsIt) {
    auto m = Make();
    Add(*m);
    Status(1, 720, 0);
    m->UpdateClientActivityMap();
    uint8_t pixel[4] = {};
    m->OnVideoFrame(1000, 3, 2, 2, pixel, 2, pixel, 1, pixel, 1);
    ASSERT_TRUE(m->CameraStateOf(QStringLiteral("cam-a")).live_video);
    Status(1, 1080, 0);
    m->UpdateClientActivityMap();
    EXPECT_TRUE(m->CameraStateOf(QStringLiteral("cam-a")).live_video);
    // Time-out, then a new reader: the stream starts with the animation.
    Status(0, 0, 0);
    // One millisecond past the 10,000 ms limit that ClientPollCases shows to be kept.
    steady_ns += 10'001 * kMs;
    m->UpdateClientActivityMap();
    Status(1, 720, 0);
    m->UpdateClientActivityMap();
    EXPECT_FALSE(m->CameraStateOf(QStringLiteral("cam-a")).live_video);
}

// A poll before the camera exists still records the reader (ActivityCount 1) but has nothing to
// start; adding the camera starts nothing either, and only the next poll issues the format change
// and start.
TEST_F(ManagerTest, CameraAddedWhileAReaderWaitsIsStartedByTheNextTick) {
    auto m = Make();
    Status(1, 720, 0);
    m->UpdateClientActivityMap();  // "No such camera": nothing to start yet
    EXPECT_EQ(m->ActivityCount(), 1u);
    Add(*m);
    EXPECT_TRUE(calls.empty());
    m->UpdateClientActivityMap();
    EXPECT_EQ(calls, (Calls{"format 3", "start"}));
}

// Adding a camera makes one session with resolution 1 and the current host time as base, starts
// the statistics timer and emits sessionUserStats at once with the id, the session's rate,
// "848x480" and "H.264" (IsHevc is false). A repeated id changes nothing; removal zeroes the timer
// id and clears the current device.
TEST_F(ManagerTest, DevicesComeAndGo) {
    auto m = Make();
    QSignalSpy stats(m.get(), &QStreamSessionsManager::sessionUserStats);
    Add(*m);
    EXPECT_EQ(sessions_made, 1);
    EXPECT_EQ(last_args.id, QStringLiteral("cam-a"));
    EXPECT_EQ(last_args.resolution, 1);
    EXPECT_EQ(last_args.host_base_ns, host_ns);
    EXPECT_EQ(last_args.observer, m.get());
    EXPECT_NE(m->statsTimerId(), 0);
    ASSERT_EQ(stats.count(), 1);
    EXPECT_EQ(stats.at(0).at(0).toString(), QStringLiteral("cam-a"));
    EXPECT_DOUBLE_EQ(stats.at(0).at(1).toDouble(), 1234.5);
    EXPECT_EQ(stats.at(0).at(2).toString(), QStringLiteral("848x480"));
    EXPECT_EQ(stats.at(0).at(3).toString(), QStringLiteral("H.264"));
    // The same id again: nothing new.
    Add(*m);
    EXPECT_EQ(sessions_made, 1);
    EXPECT_EQ(stats.count(), 1);
    EXPECT_EQ(m->CurrentDeviceId(), QStringLiteral("cam-a"));

    m->AuthorizeDevice(QStringLiteral("cam-a"), QStringLiteral("secret"));
    // An unknown id is ignored, so only the first authorization reaches a session.
    m->AuthorizeDevice(QStringLiteral("nobody"), QStringLiteral("secret"));
    EXPECT_EQ(calls, (Calls{"authorize secret"}));

    m->RemoveDevice(QStringLiteral("cam-a"));
    EXPECT_EQ(m->statsTimerId(), 0);
    EXPECT_EQ(m->CurrentDeviceId(), QString());
    // A camera in its error state is left out of the user statistics.
    Add(*m);
    EXPECT_EQ(sessions_made, 2);
    EXPECT_NE(m->statsTimerId(), 0);
    EXPECT_EQ(stats.count(), 2);
    // Sending a QTimerEvent carrying the statistics timer's id runs the handler synchronously
    // without an event loop; while the session reports its error state no signal is emitted.
    QTimerEvent tick(m->statsTimerId());
    session->error = true;
    QCoreApplication::sendEvent(m.get(), &tick);
    EXPECT_EQ(stats.count(), 2);
    session->error = false;
    QCoreApplication::sendEvent(m.get(), &tick);
    EXPECT_EQ(stats.count(), 3);
}

// The constructor loads the 1080p, 720p and 480p animations in that order and throws runtime_error
// at the first empty result; read.back() holding the missing name shows no later file was
// requested.
TEST_F(ManagerTest, MissingAnimationEndsConstruction) {
    struct Case {
        const char* missing;
        const char* message;
    };
    const Case cases[] = {
        {"1080p", "QStreamSessionsManager: Can't load 1080p animation binary"},
        {"720p", "QStreamSessionsManager: Can't load 720p animation binary"},
        {"480p", "QStreamSessionsManager: Can't load 480p animation binary"},
    };
    for (const Case& c : cases) {
        QStreamSessionsManager::Dependencies d;
        d.devices = std::make_unique<FakeDevices>(devices);
        d.start_poll_timer = false;
        d.start_output_thread = false;
        std::vector<QString> read;
        // The loader captures the loop's current case by reference and returns an empty array only
        // for the path naming the missing resolution.
        d.load_animation = [&](const QString& path) {
            read.push_back(path);
            return path.contains(QLatin1String(c.missing)) ? QByteArray() : QByteArray("x");
        };
        try {
            QStreamSessionsManager m(std::move(d));
            ADD_FAILURE() << c.missing;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Later files are not read.
        EXPECT_TRUE(read.back().contains(QLatin1String(c.missing)));
    }
}

TEST_F(ManagerTest, AnimationIsWrittenUntilTheFirstLivePicture) {
    auto m = Make();
    // No camera, or a camera nobody reads: nothing.
    m->AnimationTick(1, host_ns);
    Add(*m);
    m->AnimationTick(2, host_ns + 33 * kMs);
    EXPECT_TRUE(devices->video.empty());

    Status(1, 720, 0);
    m->UpdateClientActivityMap();
    host_ns += 100 * kMs;
    // Frame index 5 at 720p is written as format 0, 1280 × 720, stride 2560 (two bytes per pixel),
    // stamped devtime::Animation(host_ns), and its bytes equal DecodeAnimationFrame of frame 5
    // from the 720p resource.
    m->AnimationTick(5, host_ns);
    ASSERT_EQ(devices->video.size(), 1u);
    const Write& w = devices->video[0];
    EXPECT_EQ(w.format, 0u);
    EXPECT_EQ(w.width, 1280u);
    EXPECT_EQ(w.height, 720u);
    EXPECT_EQ(w.stride0, 2560u);
    EXPECT_EQ(w.timestamp, devtime::Animation(host_ns));
    QFile resource(QString::fromLatin1(QStreamSessionsManager::kAnimation720p));
    ASSERT_TRUE(resource.open(QIODevice::ReadOnly));
    std::vector<uint8_t> expected(1280 * 720 * 2);
    ASSERT_TRUE(DecodeAnimationFrame(expected.data(), 2560, 5, resource.readAll()));
    EXPECT_EQ(w.plane0, expected);

    // The same stamp again is not newer: nothing.
    m->AnimationTick(6, host_ns);
    EXPECT_EQ(devices->video.size(), 1u);

    // A live picture stamped behind the animation is dropped; a newer one
    // is written (two planes → device format 1) and stops the animation.
    uint8_t pixel[8] = {};
    // A live picture stamped exactly at the last animation stamp is dropped; one tick later it is
    // written, and with two planes and a null third one it goes out as device format 1. From then
    // on live_video is set and animation ticks write nothing, even with host time 1000 ms later.
    const int64_t animation_ts = devtime::Animation(host_ns);
    m->OnVideoFrame(animation_ts, 0, 2, 2, pixel, 2, pixel, 2, nullptr, 0);
    EXPECT_EQ(devices->video.size(), 1u);
    m->OnVideoFrame(animation_ts + 1, 0, 2, 2, pixel, 2, pixel, 2, nullptr, 0);
    ASSERT_EQ(devices->video.size(), 2u);
    EXPECT_EQ(devices->video[1].format, 1u);
    EXPECT_TRUE(m->CameraStateOf(QStringLiteral("cam-a")).live_video);
    host_ns += 1000 * kMs;
    m->AnimationTick(40, host_ns);
    EXPECT_EQ(devices->video.size(), 2u);

    // The controller resumes the animation: it comes back once its stamp
    // passes the last live one.
    m->ResumeIdleAnimation(QStringLiteral("cam-a"));
    // At the same host time the animation writes again because its stamp is now past animation_ts
    // + 1, the last live stamp.
    m->AnimationTick(41, host_ns);
    ASSERT_EQ(devices->video.size(), 3u);
    EXPECT_EQ(devices->video[2].width, 1280u);
    // Audio goes straight to WriteAudio once.
    m->OnAudioFrame(2, 0, pixel, 8, 5);
    EXPECT_EQ(devices->audio_writes, 1u);
}

// With the real output thread running, destroying the manager must finish within one second, and
// the thread must have written at least one picture during the 150 ms wait.
TEST_F(ManagerTest, DestructionWithTheOutputThreadRunningIsPrompt) {
    auto m = Make(true);
    Add(*m);
    Status(1, 1080, 1);
    m->UpdateClientActivityMap();
    // Host time stands still here: the first tick writes, later ones are not newer.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto start = std::chrono::steady_clock::now();
    m.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    std::lock_guard<std::mutex> lock(devices->mutex);
    EXPECT_GE(devices->video.size(), 1u);
}

}  // namespace

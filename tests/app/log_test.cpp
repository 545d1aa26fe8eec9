/*
 * Exercises the application log end to end: each test builds a CLogger on a folder inside a fresh
 * temporary directory, registers it with CWLogManager for a scope, sends text through applog::Log
 * or CWLogManager::Log, and reads webcam.log back from disk. The checks cover the line layout and
 * level tags, rotation into webcam_old.log at the size threshold, levels that are dropped, the
 * single-registration rule, embedded NUL and malformed UTF-8, logging with no registration, and
 * whole lines from concurrent threads. Most tests read the file only after the registration scope
 * has closed.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "webcam/base/log/app_log.h"
#include "webcam/base/log/logger.h"
#include "webcam/base/log/wlog_manager.h"

namespace {

QString ToQ(const std::string& s) {
    return QString::fromStdString(s);
}

// Returns an empty array when the file cannot be opened, so a missing log shows up as failed
// content checks rather than as an error here.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Creates or truncates path and fills it with size copies of fill; the rotation test uses it to
// put a current log of an exact size in place before the logger opens the folder.
void WriteFile(const QString& path, qint64 size, char fill) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(QByteArray(size, fill)), size);
}

// Every log path hangs off data/ inside the fixture's temporary directory, which each test gets
// fresh; Current is the live log and Old the rotated one.
class LogTest : public ::testing::Test {
protected:
    QString Folder() const { return ToQ(dir_.path()) + "/data/"; }
    QString Current() const { return Folder() + "webcam.log"; }
    QString Old() const { return Folder() + "webcam_old.log"; }

    orvo_test::TempDir dir_;
};

}  // namespace

TEST_F(LogTest, LineFormatAndMissingFolderCreated) {
    // Two folder levels that do not exist yet: the logger has to create both before it can write
    // webcam.log there.
    const QString folder = ToQ(dir_.path()) + "/a/b/";
    {
        // The inner block ends before the file is read, so the registration is released and the
        // logger destroyed before any check runs.
        webcam_log::CLogger logger(folder);
        utils::CWLogManager::Registration reg(logger);
        // Levels 0 to 3 come out as INFO, WARNING, ERROR and DEBUG, as the tags array below
        // expects; the first text carries non-ASCII letters to check that they are written as
        // UTF-8.
        applog::Log(QStringLiteral("hello \u00e9t\u00e9"), 0);
        applog::Log(QStringLiteral("warn"), 1);
        applog::Log(QStringLiteral("err"), 2);
        applog::Log(QStringLiteral("dbg"), 3);
    }
    const QString text = QString::fromUtf8(ReadAll(folder + "webcam.log"));
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    ASSERT_EQ(lines.size(), 5);  // four lines and what follows the last "\r\n"
    EXPECT_TRUE(lines[4].isEmpty());
    // Date with dots, time to milliseconds, the writing thread's numeric id, the tag in brackets,
    // then the message; capture 1 is the tag and capture 2 the text up to the line end.
    const QRegularExpression shape(QStringLiteral(
        R"(^\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \(Thread ID=\d+\) \[(\w+)\] (.*)$)"));
    const char* tags[] = {"INFO", "WARNING", "ERROR", "DEBUG"};
    const char* texts[] = {"hello \u00e9t\u00e9", "warn", "err", "dbg"};
    for (int i = 0; i < 4; ++i) {
        const auto m = shape.match(lines[i]);
        ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
        EXPECT_EQ(m.captured(1), QLatin1String(tags[i]));
        EXPECT_EQ(m.captured(2), QString::fromUtf8(texts[i]));
    }
}

TEST_F(LogTest, RotationAtThreshold) {
    // Each case gives the size of the existing current log, whether an old log already exists, and
    // what must happen to the current content once the next line is written.
    struct Case {
        const char* name;
        qint64 current_size;
        bool old_exists_before;
        bool rotated;    // current content moved to the old file
        bool truncated;  // current content dropped
    };
    // 6291456 bytes counts as reaching the threshold and 6291455 does not; when an old file
    // already exists, a current log at the threshold is dropped and the old file left as it was
    // instead of being rotated.
    const Case cases[] = {
        {"exactly the threshold", 6291456, false, true, true},
        {"one byte below", 6291455, false, false, false},
        {"large with an old file", 6291456, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty data folder so files left by the previous case cannot
        // change the outcome.
        QDir(Folder()).removeRecursively();
        QDir().mkpath(Folder());
        WriteFile(Current(), c.current_size, 'c');
        if (c.old_exists_before)
            WriteFile(Old(), 100, 'o');
        {
            webcam_log::CLogger logger(Folder());
            utils::CWLogManager::Registration reg(logger);
            applog::Log(QStringLiteral("new line"));
        }
        const QByteArray current = ReadAll(Current());
        EXPECT_TRUE(current.endsWith("new line\r\n"));
        if (c.truncated) {
            // Works because the written line, with its timestamp, "Thread ID" and INFO tag,
            // contains no 'c', so any 'c' still present would be old content.
            EXPECT_FALSE(current.contains('c'));
        } else {
            // Below the threshold the old content stays at the front and the new line is appended
            // after it.
            EXPECT_TRUE(current.startsWith(QByteArray(c.current_size, 'c')));
        }
        if (c.rotated) {
            // Rotation moves the whole current content, byte for byte, into the old file.
            EXPECT_EQ(ReadAll(Old()), QByteArray(c.current_size, 'c'));
        } else if (c.old_exists_before) {
            EXPECT_EQ(ReadAll(Old()), QByteArray(100, 'o'));
        } else {
            EXPECT_FALSE(QFile::exists(Old()));
        }
    }
}

TEST_F(LogTest, LevelsOutsideRangeWriteNothingAnywhere) {
    {
        webcam_log::CLogger logger(Folder());
        utils::CWLogManager::Registration reg(logger);
        // Stderr is captured around just the two out-of-range calls, so anything they mirrored
        // there would show up in debug_output.
        testing::internal::CaptureStderr();
        applog::Log(QStringLiteral("minus one"), -1);
        applog::Log(QStringLiteral("four"), 4);
        const std::string debug_output = testing::internal::GetCapturedStderr();
        EXPECT_EQ(debug_output, "");
        // A valid level is mirrored to stderr with the same tag and CRLF ending as in the file,
        // which also shows that the capture itself works.
        testing::internal::CaptureStderr();
        applog::Log(QStringLiteral("mirrored"), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("[INFO] mirrored\r\n"),
                  std::string::npos);
    }
    const QByteArray file = ReadAll(Current());
    EXPECT_FALSE(file.contains("minus one"));
    EXPECT_FALSE(file.contains("four"));
    EXPECT_TRUE(file.contains("mirrored"));
}

TEST_F(LogTest, SecondRegistrationThrowsAndKeepsTheFirst) {
    webcam_log::CLogger first(Folder());
    // The second logger has its own folder, so a line written through it would be found in
    // other/webcam.log.
    webcam_log::CLogger second(ToQ(dir_.path()) + "/other/");
    utils::CWLogManager::Registration reg(first);
    try {
        // Constructing a second Registration while the first is alive throws std::logic_error; the
        // first stays registered, as the lines after the catch show.
        utils::CWLogManager::Registration again(second);
        FAIL() << "second registration accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "logging already active");
    }
    applog::Log(QStringLiteral("still first"));
    EXPECT_TRUE(ReadAll(Current()).contains("still first"));
    EXPECT_FALSE(ReadAll(ToQ(dir_.path()) + "/other/webcam.log").contains("still first"));
}

TEST_F(LogTest, EmbeddedZeroCutsAndBadUtf8Throws) {
    {
        webcam_log::CLogger logger(Folder());
        utils::CWLogManager::Registration reg(logger);
        // The QString holds a NUL between the two words; the logged line ends at it, so only
        // "before" reaches the file.
        applog::Log(QStringLiteral("before") + QChar(0) + QStringLiteral("after"));
        const char bad[] = {'o', 'k', '\xC3', '\x28'};
        try {
            // Raw bytes with an explicit length go straight to the manager; the malformed sequence
            // makes the whole call throw std::runtime_error and nothing of it is written, not even
            // the valid "ok" at the front.
            utils::CWLogManager::Log(0, bad, sizeof(bad));
            FAIL() << "malformed UTF-8 accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "unconvertible multibyte sequence encountered");
        }
    }
    const QByteArray file = ReadAll(Current());
    EXPECT_TRUE(file.endsWith("before\r\n"));
    EXPECT_FALSE(file.contains("after"));
    EXPECT_FALSE(file.contains("ok"));
}

TEST_F(LogTest, NothingIsWrittenOutsideRegistration) {
    webcam_log::CLogger logger(Folder());
    // With no registration active this call writes nothing, even though a logger already exists
    // for the folder.
    applog::Log(QStringLiteral("before registration"));
    {
        utils::CWLogManager::Registration reg(logger);
        applog::Log(QStringLiteral("during"));
    }
    applog::Log(QStringLiteral("after unregistration"));
    const QByteArray file = ReadAll(Current());
    EXPECT_TRUE(file.contains("during"));
    // Both unregistered messages contain "registration", so this one check covers the lines before
    // and after the scope.
    EXPECT_FALSE(file.contains("registration"));
}

TEST_F(LogTest, LinesOfManyThreadsNeverInterleave) {
    // 6 threads times 300 lines gives 1800 lines; each carries a 40-character tail so a torn or
    // mixed write would break the pattern below.
    constexpr int kThreads = 6;
    constexpr int kLines = 300;
    {
        webcam_log::CLogger logger(Folder());
        utils::CWLogManager::Registration reg(logger);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) {
                    applog::Log(QStringLiteral("thread %1 line %2 %3")
                                    .arg(t)
                                    .arg(i)
                                    .arg(QString(40, QLatin1Char('x'))));
                }
            });
        }
        for (auto& th : threads)
            th.join();
    }
    // Splitting on '\n' leaves the '\r' of each CRLF at the line end and one empty piece after the
    // last newline, hence the + 1.
    const QList<QByteArray> lines = ReadAll(Current()).split('\n');
    ASSERT_EQ(lines.size(), kThreads * kLines + 1);
    // (\d) takes a single digit, enough for thread indexes 0 to 5.
    const QRegularExpression shape(
        QStringLiteral(R"(^[\d.: ]+ \(Thread ID=\d+\) \[INFO\] thread (\d) line (\d+) x{40}\r$)"));
    // next[t] is the line index expected next from thread t; a line out of order or missing makes
    // a later comparison fail.
    std::vector<int> next(kThreads, 0);
    for (int i = 0; i < kThreads * kLines; ++i) {
        const auto m = shape.match(QString::fromUtf8(lines[i]));
        ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
        // Each thread's lines appear in the order it wrote them.
        const int t = m.captured(1).toInt();
        EXPECT_EQ(m.captured(2).toInt(), next[t]++);
    }
}

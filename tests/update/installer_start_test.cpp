// Starting a downloaded installer: a script is made executable and run, a
// Debian package goes to xdg-open (here a stand-in first on PATH that
// records what it was given).

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include "platform/installer_start.h"
#include "tests/support/temp_dir.h"

namespace {

using orvo_test::ScopedEnv;
using orvo_test::TempDir;

// Polls for up to ten seconds until the file exists and is non-empty, since the started installer
// runs on its own and may not have written yet; a timeout or a failed open yields an empty array,
// so the caller's equality check fails instead of hanging.
QByteArray ReadWhenThere(const std::string& path) {
    QFile f(QString::fromStdString(path));
    if (!QTest::qWaitFor([&] { return f.exists() && QFileInfo(f).size() > 0; }, 10000))
        return QByteArray();
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ASSERT_TRUE here only returns from this helper, not from the calling test; the file is flushed
// and closed when f leaves scope, before anything is started.
void Write(const std::string& path, const QByteArray& content) {
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

TEST(InstallerStartTest, RunsAScriptAfterMakingItExecutable) {
    TempDir dir;
    const std::string script = dir.File("orvo-setup.sh");
    Write(script,
          QByteArray("#!/bin/sh\necho \"$#:$(pwd)\" > '") + dir.File("ran").c_str() + "'\n");
    std::string error;
    ASSERT_TRUE(platform::StartInstaller(script, &error)) << error;
    EXPECT_TRUE(QFileInfo(QString::fromStdString(script)).permissions() & QFile::ExeOwner);
    // No arguments, started in its own folder.
    EXPECT_EQ(ReadWhenThere(dir.File("ran")), QByteArray("0:") + dir.path().c_str() + "\n");
}

TEST(InstallerStartTest, HandsADebianPackageToXdgOpen) {
    TempDir dir;
    const std::string bin = dir.File("bin");
    QDir().mkpath(QString::fromStdString(bin));
    Write(bin + "/xdg-open",
          QByteArray("#!/bin/sh\necho \"$@\" > '") + dir.File("opened").c_str() + "'\n");
    QFile::setPermissions(QString::fromStdString(bin + "/xdg-open"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ScopedEnv path("PATH", bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));

    const std::string deb = dir.File("orvo-webcam_0.9.0_amd64.deb");
    Write(deb, "!<arch>\n");
    std::string error;
    ASSERT_TRUE(platform::StartInstaller(deb, &error)) << error;
    EXPECT_EQ(ReadWhenThere(dir.File("opened")), QByteArray(deb.c_str()) + "\n");
    // The package itself is not made executable.
    EXPECT_FALSE(QFileInfo(QString::fromStdString(deb)).permissions() & QFile::ExeOwner);
}

TEST(InstallerStartTest, AMissingFileStartsNothing) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(platform::StartInstaller(dir.File("gone.sh"), &error));
    // The error text must name the missing file.
    EXPECT_NE(error.find("gone.sh"), std::string::npos);
}

}  // namespace

// The INF reader: the shipped files, the syntax subset, and the files a root
// service must refuse to read for a caller.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include <fstream>
#include <string>

#include "orvo-devhost/service/inf_file.h"
#include "tests/devhost/devhost_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using devhost::ClientIdentity;
using devhost::InfDocument;
using devhost::InfDriver;

// Reads a file directly with QFile, without LoadInfFile's checks; a failed open is recorded as a
// test failure and returns an empty array.
QByteArray ReadAll(const std::string& path) {
    QFile file(QString::fromStdString(path));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
    return file.readAll();
}

// Binary mode keeps "\r\n" as written; the mode is set afterwards with chmod because the umask can
// change the mode a new file is created with.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// The test process's own user and primary group; no supplementary groups are set.
ClientIdentity Me() {
    ClientIdentity me;
    me.uid = ::getuid();
    me.gid = ::getgid();
    return me;
}

// A user that is neither the test's user nor in its group.
ClientIdentity Stranger() {
    ClientIdentity stranger;
    // Adding 4242 gives a user and group id that differ from the test's own.
    stranger.uid = ::getuid() + 4242;
    stranger.gid = ::getgid() + 4242;
    return stranger;
}

// Wraps LoadInfFile; the bytes are copied out whether or not loading succeeded, and the reason for
// a failure is thrown away.
bool Load(const std::string& path, const ClientIdentity& client, QByteArray* content = nullptr) {
    QByteArray bytes;
    QString why;
    const bool ok = devhost::LoadInfFile(QString::fromStdString(path), client, &bytes, &why);
    if (content != nullptr)
        *content = bytes;
    return ok;
}

// An INF written like someone else's driver: CRLF line ends, full-line and trailing comments, a
// quoted description holding a ';' and doubled quotes, %...% substitutions from [Strings], two
// AddService lines, and a DriverVer with a date but no version.
constexpr char kOtherDriverInf[] =
    "; a driver of somebody else\r\n"
    "[Version]\r\n"
    "Signature=\"$WINDOWS NT$\"\r\n"
    "Class = Camera ; trailing comment\r\n"
    "ClassGuid={CA3E7AB9-B4C3-4AE6-8251-579EF933890F}\r\n"
    "DriverVer=6/1/2021\r\n"
    "[Manufacturer]\r\n"
    "%Mfg%=Models\r\n"
    "[Models]\r\n"
    "\"Cam; with \"\"quotes\"\"\" = Install, USB\\VID_1234&PID_0001, other_id\r\n"
    "[Install.Services]\r\n"
    "AddService = helper,0,Helper_Inst\r\n"
    "AddService = %Svc%,0x00000002,Other_Inst\r\n"
    "[Strings]\r\n"
    "Mfg=\"Somebody\"\r\n"
    "Svc = \"othercam\"\r\n";

}  // namespace

TEST(InfFileTest, ShippedFilesNameTheClassesServicesAndHardwareIds) {
    struct Case {
        std::string path;
        QString hardware_id;
        QString class_name, class_guid, service, description;
    };
    // Each case loads a shipped file as the test's own user and matches one hardware id against
    // it.
    const Case cases[] = {
        {devhost_test::ShippedVideoInf(), QStringLiteral("orvovideocamera"),
         QStringLiteral("Camera"), QStringLiteral("{ca3e7ab9-b4c3-4ae6-8251-579ef933890f}"),
         QStringLiteral("OrvoVideoCamera"), QStringLiteral("Orvo Virtual Camera")},
        {devhost_test::ShippedAudioInf(), QStringLiteral("Root\\orvo_componentized_audio"),
         QStringLiteral("MEDIA"), QStringLiteral("{4d36e96c-e325-11ce-bfc1-08002be10318}"),
         QStringLiteral("orvovad_componentizedaudio"), QStringLiteral("Orvo Virtual Audio Device")},
        // Hardware ids match without case, as Windows matches them.
        {devhost_test::ShippedAudioInf(), QStringLiteral("ROOT\\ORVO_COMPONENTIZED_AUDIO"),
         QStringLiteral("MEDIA"), QStringLiteral("{4d36e96c-e325-11ce-bfc1-08002be10318}"),
         QStringLiteral("orvovad_componentizedaudio"), QStringLiteral("Orvo Virtual Audio Device")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hardware_id.toStdString());
        QByteArray content;
        ASSERT_TRUE(Load(c.path, Me(), &content));
        InfDriver driver;
        QString why;
        ASSERT_TRUE(
            devhost::MatchInfDriver(InfDocument::Parse(content), c.hardware_id, &driver, &why))
            << why.toStdString();
        EXPECT_EQ(driver.device_class.name, c.class_name);
        EXPECT_EQ(driver.device_class.guid, c.class_guid);
        EXPECT_EQ(driver.service, c.service);
        EXPECT_EQ(driver.description, c.description);
        EXPECT_EQ(driver.driver_date, 133286688000000000ull);  // 05/16/2023
        EXPECT_EQ(driver.driver_version, QStringLiteral("0.8.2.0"));
    }

    InfDriver driver;
    QString why;
    // A hardware id from the other shipped file has no match in the audio INF.
    EXPECT_FALSE(
        devhost::MatchInfDriver(InfDocument::Parse(ReadAll(devhost_test::ShippedAudioInf())),
                                QStringLiteral("orvovideocamera"), &driver, &why));
}

TEST(InfFileTest, SyntaxSubsetTokensQuotesCommentsAndUtf16) {
    const QByteArray utf8(kOtherDriverInf);
    // The same text as UTF-16LE with its byte order mark.
    QByteArray utf16("\xFF\xFE", 2);
    // Each UTF-16 code unit is appended low byte first, which after the 0xFF 0xFE mark makes the
    // text UTF-16LE.
    for (const char16_t c : QString::fromUtf8(utf8).toStdU16String()) {
        utf16.append(static_cast<char>(c & 0xFF));
        utf16.append(static_cast<char>(c >> 8));
    }
    // Both encodings must parse to the same driver.
    for (const QByteArray& content : {utf8, utf16}) {
        InfDriver driver;
        QString why;
        // The lower-case id must still match the upper-case one in [Models].
        ASSERT_TRUE(devhost::MatchInfDriver(
            InfDocument::Parse(content), QStringLiteral("usb\\vid_1234&pid_0001"), &driver, &why))
            << why.toStdString();
        EXPECT_EQ(driver.device_class.name, QStringLiteral("Camera"));
        EXPECT_EQ(driver.device_class.guid,
                  QStringLiteral("{ca3e7ab9-b4c3-4ae6-8251-579ef933890f}"));
        // The doubled quotes become single quotes, and the ';' inside the quotes does not start a
        // comment.
        EXPECT_EQ(driver.description, QStringLiteral("Cam; with \"quotes\""));
        // The associated service (flag 2) wins over the first AddService line.
        EXPECT_EQ(driver.service, QStringLiteral("othercam"));
        EXPECT_EQ(driver.driver_date, 132669792000000000ull);  // 06/01/2021
        // DriverVer gives only a date, so the version stays empty.
        EXPECT_TRUE(driver.driver_version.isEmpty());
    }
}

TEST(InfFileTest, ClassNamesThatCannotBeInstanceIdsAreRefused) {
    // Refused names: one with backslashes and dots, one with a slash, an empty one, and one 34
    // characters long.
    const char* const classes[] = {"..\\..\\evil", "a/b", "", "ThisClassNameIsLongerThan32Chars_x"};
    for (const char* name : classes) {
        SCOPED_TRACE(name);
        // Each INF carries a valid ClassGuid, so only the class name can make it fail.
        const QByteArray inf = QByteArray("[Version]\nClass=") + name +
                               "\nClassGuid={ca3e7ab9-b4c3-4ae6-8251-579ef933890f}\n";
        devhost::InfClass result;
        QString why;
        EXPECT_FALSE(devhost::ReadInfClass(InfDocument::Parse(inf), &result, &why));
    }
    devhost::InfClass result;
    QString why;
    // A valid class name does not help when the ClassGuid is malformed.
    EXPECT_FALSE(devhost::ReadInfClass(
        InfDocument::Parse("[Version]\nClass=Camera\nClassGuid={not-a-guid}\n"), &result, &why));
}

TEST(InfFileTest, DriverDatesAsFileTime) {
    struct Case {
        const char* date;
        bool ok;
        uint64_t filetime;
    };
    // The accepted dates cover the earliest one, which maps to zero, a leap day and the last day
    // of the largest year; the refused ones are a leap day in a year that has none, months 13 and
    // 0, the day before the earliest, a year-first form, and a date followed by a version.
    const Case cases[] = {
        {"01/01/1970", true, 116444736000000000ull},
        {"1/1/1601", true, 0},
        {"02/29/2024", true, 133536384000000000ull},
        {"12/31/9999", true, 2650466880000000000ull},
        {"02/29/2023", false, 0},
        {"13/01/2020", false, 0},
        {"00/10/2020", false, 0},
        {"12/31/1600", false, 0},
        {"2023-05-16", false, 0},
        {"05/16/2023,1.0", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        uint64_t filetime = 0;
        EXPECT_EQ(devhost::DriverDateToFileTime(QString::fromLatin1(c.date), &filetime), c.ok);
        // The filetime is checked only for accepted dates; what a refused date leaves in it is not
        // checked.
        if (c.ok) {
            EXPECT_EQ(filetime, c.filetime);
        }
    }
}

TEST(InfFileTest, OnlyPlainFilesTheClientMayReadAreRead) {
    orvo_test::TempDir dir;
    // Open to everybody, so each case closes only what it means to.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string good = dir.File("good.inf");
    WriteFile(good, kOtherDriverInf);
    const std::string fifo = dir.File("fifo.inf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    const std::string link = dir.File("link.inf");
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    // A symlink to the temp folder itself, so folder-link/good.inf reaches good.inf through a
    // linked folder.
    ASSERT_EQ(::symlink(dir.path().c_str(), dir.File("folder-link").c_str()), 0);
    const std::string large = dir.File("large.inf");
    // One byte over kMaxInfFileSize.
    WriteFile(large, std::string(devhost::kMaxInfFileSize + 1, ';'));
    const std::string private_file = dir.File("private.inf");
    WriteFile(private_file, kOtherDriverInf, 0600);
    const std::string closed_folder = dir.File("closed");
    // Only the test's user may enter this folder, so the file inside is open to everybody but out
    // of reach for a stranger.
    ASSERT_EQ(::mkdir(closed_folder.c_str(), 0700), 0);
    const std::string in_closed = closed_folder + "/open.inf";
    WriteFile(in_closed, kOtherDriverInf, 0644);
    const std::string group_file = dir.File("group.inf");
    WriteFile(group_file, kOtherDriverInf, 0640);

    // A stranger whose supplementary groups include the test's group, so the 0640 group.inf is
    // readable to it only through that group.
    ClientIdentity in_group = Stranger();
    in_group.groups = {::getgid()};
    ClientIdentity root;  // uid 0 may read what it likes

    struct Case {
        const char* what;
        std::string path;
        ClientIdentity client;
        bool readable;
    };
    // A symlink as the last name in the path is refused, while a linked folder or a '..' earlier
    // in an absolute path still lets the file be read.
    const Case cases[] = {
        {"plain file", good, Me(), true},
        {"missing file", dir.File("missing.inf"), Me(), false},
        {"directory", dir.path(), Me(), false},
        {"FIFO (must not block)", fifo, Me(), false},
        {"device node", "/dev/zero", Me(), false},
        {"symlink to a plain file", link, Me(), false},
        {"larger than an INF", large, Me(), false},
        {"relative path", "good.inf", Me(), false},
        {"empty path", "", Me(), false},
        {"file closed to the client", private_file, Stranger(), false},
        {"folder closed to the client", in_closed, Stranger(), false},
        {"file the client's group may read", group_file, in_group, true},
        {"file root may read", private_file, root, true},
        {"path with a '..' component", dir.File("closed/../good.inf"), Me(), true},
        {"path through a folder symlink", dir.File("folder-link/good.inf"), Me(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray content;
        EXPECT_EQ(Load(c.path, c.client, &content), c.readable);
        // Every readable case must return exactly the file's bytes.
        if (c.readable) {
            EXPECT_EQ(content, QByteArray(kOtherDriverInf));
        }
    }
}

/*
 * Gives the update tests a folder of their own under /tmp, pointing XDG_CONFIG_HOME and TMPDIR at
 * its config and tmp subfolders during static initialization and removing the whole folder when
 * the program exits; UpdateTempRoot returns the tmp subfolder.
 */
#include "tests/update/test_env.h"

#include <stdlib.h>

#include <QDir>

#include <string>

namespace orvo_test {
namespace {

struct Folders {
    std::string root;
    Folders() {
        char tmpl[] = "/tmp/orvo-upd-XXXXXX";
        const char* p = ::mkdtemp(tmpl);
        // mkdtemp fills in the X's of tmpl in place; if it fails, root is /tmp itself.
        root = p ? p : "/tmp";
        const std::string config = root + "/config";
        const std::string tmp = root + "/tmp";
        QDir().mkpath(QString::fromStdString(config));
        QDir().mkpath(QString::fromStdString(tmp));
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("TMPDIR", tmp.c_str(), 1);
    }
    ~Folders() { QDir(QString::fromStdString(root)).removeRecursively(); }
};

// Before main: QSettings keeps the first configuration folder it sees.
const Folders& TheFolders() {
    static const Folders folders;
    return folders;
}
[[maybe_unused]] const Folders& kEarly = TheFolders();

}  // namespace

QString UpdateTempRoot() {
    return QString::fromStdString(TheFolders().root + "/tmp");
}

}  // namespace orvo_test

// The report tests keep their settings in a folder of their own, set before
// Qt reads the configuration location (QSettings keeps the first it sees).

#include <stdlib.h>

#include <QDir>

#include <string>

namespace {

struct ConfigFolder {
    std::string root;
    ConfigFolder() {
        char tmpl[] = "/tmp/orvo-rep-XXXXXX";
        const char* p = ::mkdtemp(tmpl);
        root = p ? p : "/tmp";
        ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    }
    ~ConfigFolder() { QDir(QString::fromStdString(root)).removeRecursively(); }
};

const ConfigFolder kConfigFolder;

}  // namespace

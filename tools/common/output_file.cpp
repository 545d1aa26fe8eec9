/*
 * Opens, writes and closes stdio files, turning each failure into a message that names the path
 * and the system error.
 */
#include "tools/common/output_file.h"

#include <cerrno>
#include <cstring>

namespace tools_common {

OutputFile CreateOutputFile(const std::string& path, std::string* error) {
    OutputFile file(std::fopen(path.c_str(), "wb"));
    if (!file)
        *error = "cannot create " + path + ": " + std::strerror(errno);
    return file;
}

bool CloseOutputFile(OutputFile file, const std::string& path, std::string* error) {
    if (!file)
        return true;
    const bool flushed = std::fflush(file.get()) == 0;
    // Saved because fclose may change errno; the message reports fflush's error when the flush
    // failed and fclose's otherwise.
    const int flush_errno = errno;
    // Released so the deleter does not close the file a second time.
    const bool closed = std::fclose(file.release()) == 0;
    if (!flushed || !closed) {
        *error = "cannot write " + path + ": " + std::strerror(flushed ? errno : flush_errno);
        return false;
    }
    return true;
}

bool WriteAll(std::FILE* file, const void* data, size_t size, const std::string& path,
              std::string* error) {
    // A zero size succeeds without calling fwrite.
    if (size == 0 || std::fwrite(data, 1, size, file) == size)
        return true;
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
}

}  // namespace tools_common

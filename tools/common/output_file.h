#pragma once
// A C stdio file that is closed on every path, with the close checked where it matters.

#include <cstdio>
#include <memory>
#include <string>

namespace tools_common {

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using OutputFile = std::unique_ptr<std::FILE, FileClose>;

// Opens `path` for writing (replacing it); null with a message on failure.
OutputFile CreateOutputFile(const std::string& path, std::string* error);

// Flushes and closes; false with a message when the data did not reach the file.
bool CloseOutputFile(OutputFile file, const std::string& path, std::string* error);

// Writes all of `data`; false with a message when that fails.
bool WriteAll(std::FILE* file, const void* data, size_t size, const std::string& path,
              std::string* error);

}  // namespace tools_common

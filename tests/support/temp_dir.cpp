/*
 * Creates a fresh mkdtemp folder that is deleted with all its contents on destruction, and sets an
 * environment variable that is restored to its earlier value, or removed, on destruction.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace orvo_test {

TempDir::TempDir() {
    char tmpl[] = "/tmp/orvoXXXXXX";
    const char* p = ::mkdtemp(tmpl);
    // On failure the test is marked failed, but construction finishes with an empty path, which
    // the destructor then skips.
    if (p == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    path_ = p;
}

TempDir::~TempDir() {
    if (path_.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) {
        had_old_ = true;
        old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (had_old_) {
        ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

}  // namespace orvo_test

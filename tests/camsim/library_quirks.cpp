// What the libraries under the simulator's sources need from a test program.

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

// libx265 3.5 keeps a few buffers from every encoder it opens (inside
// x265_encoder_open, whatever the options); the sources' own allocations
// stay checked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace {

// The encoders report statistics on every close, which buries the test output.
class QuietLibraries : public testing::Environment {
public:
    void SetUp() override { av_log_set_level(AV_LOG_ERROR); }
};

const testing::Environment* const kQuiet = testing::AddGlobalTestEnvironment(new QuietLibraries);

}  // namespace

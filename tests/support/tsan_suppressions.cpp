// Hands the Qt suppressions and options to ThreadSanitizer when the test runs
// under it; the runtime looks these functions up by name, and nothing else
// calls them.

#include "tests/support/qt_tsan_suppressions.h"

extern "C" const char* __tsan_default_suppressions() {
    return orvo_test::kQtTsanSuppressions;
}

extern "C" const char* __tsan_default_options() {
    return orvo_test::kTsanOptions;
}

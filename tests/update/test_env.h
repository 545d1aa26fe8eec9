#pragma once
// Settings and the temporary folder of the update tests live in a folder of
// their own, set before Qt reads either.

#include <QString>

namespace orvo_test {

// The folder that stands for the temporary location (TMPDIR) in this process.
QString UpdateTempRoot();

}  // namespace orvo_test

// Where the crash reporter is looked for: beside the program, never in the
// working directory (anyone who starts the program chooses that one).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/crash_reporting.h"
#include "tests/support/temp_dir.h"

namespace {

std::string ProgramFolder() {
    char exe[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    const std::string program(exe, n > 0 ? static_cast<size_t>(n) : 0);
    return program.substr(0, program.rfind('/'));
}

}  // namespace

TEST(CrashReportingTest, TheReporterIsLookedForBesideTheProgram) {
    const std::string beside = ProgramFolder() + "/Orvo Crash Reporter";
    EXPECT_EQ(platform::HandlerPathBesideProgram("Orvo Crash Reporter"), beside);
    EXPECT_EQ(platform::HandlerPathBesideProgram("./Orvo Crash Reporter"), beside);
    EXPECT_EQ(platform::HandlerPathBesideProgram("/opt/x/reporter"), "/opt/x/reporter");
}

TEST(CrashReportingTest, AReporterInTheWorkingDirectoryIsNotStarted) {
    orvo_test::TempDir dir;
    const std::string reporter = dir.File("Orvo Crash Reporter");
    std::ofstream(reporter) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(::chmod(reporter.c_str(), 0755), 0);

    // The handlers are the child's own, so this process keeps its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::chdir(dir.path().c_str()) != 0)
            ::_exit(2);
        platform::CrashReportingOptions options;
        options.handler_path = "./Orvo Crash Reporter";
        options.database_dir = dir.File("db");
        ::_exit(platform::StartCrashReporting(options) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the working directory's reporter was started";
}

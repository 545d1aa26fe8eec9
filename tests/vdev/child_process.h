#pragma once
// A program under test, run as a child process with its output in files.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vdev_test {

class ChildProcess {
public:
    // Starts `program` with `args`; stdout and stderr go to
    // `output_prefix`.stdout / .stderr.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::string& output_prefix);
    // Kills and reaps the child if it is still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    std::string Stdout() const;
    std::string Stderr() const;

    void Signal(int signal_number);

    // The exit code (128 + the signal for a child killed by one), or nullopt
    // when it did not end in time; it is killed then.
    std::optional<int> Wait(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    std::string stdout_path_;
    std::string stderr_path_;
};

std::string ReadFile(const std::string& path);

}  // namespace vdev_test

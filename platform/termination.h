#pragma once
// SIGTERM, SIGINT and SIGHUP as a readable descriptor (a self-pipe), so event
// loops and poll loops end cleanly instead of dying mid-write.

namespace platform {

// Installs the handlers once; returns the read end. Each signal writes its
// number as one byte.
int TerminationSignalFd();

}  // namespace platform

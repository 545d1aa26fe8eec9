#pragma once
// How the tests run under ThreadSanitizer with Debian's Qt, which is not
// built with it.
//
// Qt hands a queued call to the receiving thread under locks inside Qt, where
// the sanitizer cannot see them. Our own posts go through
// cameraman::PostQueued and the Cameraman thread's end through
// cameraman::CCameramanThread, which state those edges themselves. What is
// left is Qt's own plumbing of a queued call, named below: the copies of a
// signal's arguments, the callable moved into Qt's call object, and Qt's
// inline slot-call code reading that object. Frames of our own code are never
// named (a "race_top:" entry only matches the racing access itself), so a
// race between two accesses in our code is still reported.

namespace orvo_test {

// Memory calls that Qt, glib and OpenSSL make themselves (free, memmove, ...)
// on their own structures are left unchecked; their locking is still
// followed, and accesses from our code are checked as usual.
// After QProcess has started a helper program, the sanitizer treats the test
// process itself as a child forked from a multi-threaded parent and kills it
// at its next new thread (seen with the discovery rig test, whose Avahi
// thread is started again after an avahi-publish run). Nothing of ours forks
// without exec, so threads after a fork are allowed.
inline constexpr char kTsanOptions[] = "ignore_noninstrumented_modules=1:die_after_fork=0";

inline constexpr char kQtTsanSuppressions[] =
    "race:QMetaType::create\n"
    "race:QMetaType::construct\n"
    "race:invokeMethod<\n"
    "race_top:QtPrivate::FunctorCall\n"
    "race_top:QtPrivate::QSlotObject\n"
    "race_top:QtPrivate::QFunctorSlotObject\n"
    // QThread::wait() and the thread's end meet under Qt's QMutex, which
    // this Qt implements on a bare futex the sanitizer cannot see; it then
    // reports QThread's own wait condition as destroyed while in use.
    "race:QWaitCondition::~QWaitCondition\n"
    // libdbus (under avahi-client) takes its connection and bus locks in one
    // order while connecting and in the other while closing. Our Avahi
    // connection is closed only by the last reference that holds it, after
    // its creation returned, so the two orders never run at once.
    "deadlock:libdbus-1.so\n";

}  // namespace orvo_test

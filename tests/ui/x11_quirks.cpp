// What the system libraries under Qt's X11 platform need from a test program.

// Qt's xcb platform asks the session bus (tray and accessibility) through
// libdbus, which keeps an error buffer when no session bus is there; the
// program's own allocations stay checked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

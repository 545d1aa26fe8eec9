#pragma once
// RapidJSON for the control channel. Include it only through this header, so
// every use of its templates is compiled the same way.
//
// RapidJSON 1.1.0 (Debian's) adds to its stacks' null pointers before their
// first allocation (internal::Stack::Reserve); clang's undefined-behaviour
// check stops every parse and every write there. The check is turned off for
// RapidJSON's own functions only; our code keeps it.

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#if defined(__clang__)
#pragma clang attribute pop
#endif

// The system's errno beside the host's: the host C library makes errno a macro, which
// would swallow libc::errno. Include this last in a test that reads it.
#pragma once

#include <cerrno>
#undef errno

#include "libc/errno.h"

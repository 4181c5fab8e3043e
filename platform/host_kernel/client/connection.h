// Connecting a process to the user's kernel: the socket directory, a kernel started when
// none listens, the Hello and the Welcome with the call path's descriptors.
#pragma once

#include <string>

#include "call_path.h"

namespace host_kernel {

// Connects within a bound and attaches path. Returns the task id with path attached, or
// a negative code after a line on stderr, with path as it was. name: the task's name for
// the Hello; empty for this process's own.
ID connect_kernel(CallPath& path, const std::string& name);

}  // namespace host_kernel

// Which host_kernel program a task starts when it finds no kernel. Nothing in a built
// file names the tree it was built in, so that an installed copy finds the kernel of its
// own prefix wherever the prefix lies.
#pragma once

#include <string>

namespace host_kernel {

// In this order: what ITRON_HOST_KERNEL names; the host_kernel beside the running program
// (an installed one, in DIR/bin); walking up from the file that holds this code (the
// program, or a plugin in DIR/lib/...), the first DIR/bin/host_kernel, or, in a build
// tree (its CMakeCache.txt), that build's host_kernel; the kernel of the kit that the
// program was built with (itron_kit_host_kernel). Empty when none is there.
std::string kernel_program();

}  // namespace host_kernel

// Defined by a program built with the installed kit: its prefix's host_kernel.
extern "C" [[gnu::weak]] const char* const itron_kit_host_kernel;

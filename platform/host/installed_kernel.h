// An installed task starts the host kernel installed beside it, not the one of the build
// tree it was built in (whose path the client library holds), which may be gone.
#pragma once

namespace host_lowlib {

// Unless ITRON_HOST_KERNEL says which, names the host_kernel in the program's own
// directory there, if there is one. A program of the build tree has none beside it.
void use_kernel_installed_beside();

}  // namespace host_lowlib

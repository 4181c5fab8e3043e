// What the client tells the user on stderr, and its way out when the kernel is gone.
#pragma once

#include <string>

namespace host_kernel {

// One line "host kernel: text".
void say(const std::string& text);

[[noreturn]] void connection_lost();

}  // namespace host_kernel

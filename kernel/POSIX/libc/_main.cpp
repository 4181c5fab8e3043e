// Program start-up: to be written.

namespace libc {}  // namespace libc

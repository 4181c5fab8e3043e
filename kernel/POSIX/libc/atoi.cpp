// atoi: to be written.

namespace libc {}  // namespace libc

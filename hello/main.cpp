// The echo program: to be written.

namespace libc {}  // namespace libc

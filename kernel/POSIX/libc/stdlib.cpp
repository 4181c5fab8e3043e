// Streams and printing: to be written.

namespace libc {}  // namespace libc

// The pager: to be written.

namespace libc {}  // namespace libc

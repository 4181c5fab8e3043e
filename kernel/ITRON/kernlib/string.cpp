// String and character helpers: to be written.

namespace kernlib {}  // namespace kernlib

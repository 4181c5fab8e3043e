// Port manager client: to be written.

namespace kernlib {}  // namespace kernlib

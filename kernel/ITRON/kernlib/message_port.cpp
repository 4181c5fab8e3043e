// Message ports and request receipt: to be written.

namespace kernlib {}  // namespace kernlib

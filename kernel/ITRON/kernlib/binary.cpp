// bzero and bcopy: to be written.

namespace kernlib {}  // namespace kernlib

// Device requests and replies: to be written.

namespace rd {}  // namespace rd

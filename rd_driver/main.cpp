// Driver start-up and service loop: to be written.

namespace rd {}  // namespace rd

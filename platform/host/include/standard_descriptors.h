// Descriptors 0, 1 and 2 that a process of the host platform finds closed at its start.
// Left closed, the next descriptor that the platform opens for itself (the kernel socket,
// a lock, a log) would take one of their numbers, and the program's own reads and writes
// on it would reach that file instead. So each closed one is held by /dev/null, and the
// lowlib layer answers the program's calls on it as Linux would on a closed descriptor.
#pragma once

namespace standard_descriptors {

// Opens /dev/null onto each of 0, 1 and 2 that is closed. Returns a mask of those
// (bit n for descriptor n), or -1 when /dev/null cannot be opened; what was filled
// before the failure stays filled.
int fill_closed();

}  // namespace standard_descriptors

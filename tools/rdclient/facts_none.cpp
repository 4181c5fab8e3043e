// The target's libraries have no clock and no file sizes: progress shows neither.
#include "rdclient/platform_facts.h"

namespace rdclient {

kernlib::W clock_ms() { return -1; }

kernlib::W bytes_left_in_file(int) { return -1; }

}  // namespace rdclient

// The driver's state: set once by start-up, read by the operations.
#include "rd_driver/rd_driver.h"

namespace rd {

ID recvport = 0;
W ramdisk = 0;
W rd_size = 0;

}  // namespace rd

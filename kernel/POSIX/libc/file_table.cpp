#include "libc/file.h"

namespace libc {

// Apart from _main, so that a program with streams but no console main (the driver
// prints nothing through them, yet links the library) does not pull in start-up.
FILE __file_table__[FILE_TABLE_SIZE];

}  // namespace libc

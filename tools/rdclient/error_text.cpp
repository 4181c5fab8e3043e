#include "rdclient/error_text.h"

namespace rdclient {
namespace {

struct error_entry {
    int number;
    const char* text;
};

// The numbers are Linux's, which the host layer passes on; only those that opening a
// file, reading it or writing the output can give.
const error_entry entries[] = {
    {1, "Operation not permitted"},
    {2, "No such file or directory"},
    {5, "Input/output error"},
    {6, "No such device or address"},
    {9, "Bad file descriptor"},
    {11, "Resource temporarily unavailable"},
    {12, "Cannot allocate memory"},
    {13, "Permission denied"},
    {14, "Bad address"},
    {20, "Not a directory"},
    {21, "Is a directory"},
    {22, "Invalid argument"},
    {23, "Too many open files in system"},
    {24, "Too many open files"},
    {27, "File too large"},
    {28, "No space left on device"},
    {32, "Broken pipe"},
    {36, "File name too long"},
    {40, "Too many levels of symbolic links"},
    {75, "Value too large for defined data type"},
    {122, "Disk quota exceeded"},
};

}  // namespace

const char* error_text(int number) {
    for (const error_entry& e : entries) {
        if (e.number == number) {
            return e.text;
        }
    }
    return nullptr;
}

}  // namespace rdclient

// Basic data types of the kernel interface, in the uITRON spelling.
// Every word that crosses the kernel boundary is 32 bits wide, and so is an address.
#pragma once

namespace kernlib {

using B = signed char;
using UB = unsigned char;
using H = short;
using UH = unsigned short;
using W = int;
using UW = unsigned int;
using ER = W;  // kernel result: 0 or a negative error code
using ID = W;  // task or message-buffer identifier
using FN = W;  // service-call function number

static_assert(sizeof(B) == 1 && sizeof(H) == 2 && sizeof(W) == 4);
static_assert(sizeof(void*) == sizeof(W), "the kernel interface is 32-bit");

// uITRON 3.0 error codes: X(name, value), one list for the constants and their names.
#define KERNLIB_ERROR_CODES(X)                                                    \
    X(E_OK, 0)                                                                    \
    X(E_SYS, -5) /* the task could not reach a kernel */                          \
    X(E_NOMEM, -10)                                                               \
    X(E_NOSPT, -17)                                                               \
    X(E_RSFN, -20)                                                                \
    X(E_PAR, -33)                                                                 \
    X(E_ID, -35)                                                                  \
    X(E_NOEXS, -52)                                                               \
    X(E_OBJ, -63)                                                                 \
    X(E_MACV, -65) /* an address word names memory that the caller may not use */ \
    X(E_OACV, -66)                                                                \
    X(E_QOVR, -73)                                                                \
    X(E_DLT, -81)                                                                 \
    X(E_TMOUT, -85) /* a polling or timed call found nothing in time */           \
    X(E_RLWAI, -86) /* the wait was ended by rel_wai */

#define KERNLIB_DEFINE_ERROR(name, value) constexpr ER name = value;
KERNLIB_ERROR_CODES(KERNLIB_DEFINE_ERROR)
#undef KERNLIB_DEFINE_ERROR

// An address as the kernel sees it: one word.
template <typename T>
inline W address_word(T* p) {
    return static_cast<W>(reinterpret_cast<UW>(p));
}

}  // namespace kernlib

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

// uITRON 3.0 error codes.
constexpr ER E_OK = 0;
constexpr ER E_SYS = -5;  // the task could not reach a kernel
constexpr ER E_NOMEM = -10;
constexpr ER E_NOSPT = -17;
constexpr ER E_RSFN = -20;
constexpr ER E_PAR = -33;
constexpr ER E_ID = -35;
constexpr ER E_NOEXS = -52;
constexpr ER E_OBJ = -63;
constexpr ER E_MACV = -65;  // an address word names memory that the caller may not use
constexpr ER E_OACV = -66;
constexpr ER E_QOVR = -73;
constexpr ER E_DLT = -81;
constexpr ER E_TMOUT = -85;  // a polling or timed call found nothing in time
constexpr ER E_RLWAI = -86;  // the wait was ended by rel_wai

// An address as the kernel sees it: one word.
template <typename T>
inline W address_word(T* p) {
    return static_cast<W>(reinterpret_cast<UW>(p));
}

}  // namespace kernlib

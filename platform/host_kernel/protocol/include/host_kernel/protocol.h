// What passes between a task and the host kernel. A connection on the SOCK_SEQPACKET Unix
// socket starts with a Hello; a task's Welcome brings the descriptors of its call path
// (region.h), through which every call (CallHeader and its bytes) and every answer
// (ReplyHeader and its bytes) then go. The socket stays for the peer's user check and
// liveness; control sessions get their answers on it as packets (ReplyHeader and text).
#pragma once

#include <cstdint>

#include "call_words.h"
#include "kernlib/message_port.h"
#include "kernlib/port_manager.h"
#include "kernlib/service_calls.h"

namespace host_kernel {

using kernlib::ER;
using kernlib::FN;
using kernlib::ID;
using kernlib::W;

// Time-outs of tsnd_mbf and trcv_mbf; a positive value is milliseconds.
constexpr W TMO_POL = 0;
constexpr W TMO_FEVR = -1;

// Identifier ranges. Connected tasks take ids above those that vcre_tsk offers.
constexpr ID MBF_ID_FIRST = 1;
constexpr ID MBF_ID_LAST = 1024;
constexpr ID TASK_ID_FIRST = 1;
constexpr ID TASK_ID_LAST = 1024;
constexpr ID CONNECTED_TASK_ID_FIRST = 129;
constexpr ID TSK_SELF = 0;  // ref_tsk and can_wup: the calling task

// Limits; together they bound the memory that tasks can make the kernel use.
constexpr int MAX_TASKS = 256;  // connected at once
constexpr int MAX_CONTROL_CONNECTIONS = 16;
constexpr W MAX_MESSAGE = call_words::MAX_MESSAGE;  // largest maxmsz, message, dbg_puts string
constexpr W MAX_BUFFER = 65536;                     // largest bufsz
constexpr W MAX_BUFFER_TOTAL = 16 * 1024 * 1024;    // sum of bufsz over all buffers
constexpr W MAX_WAKEUPS = 255;                      // queued wake-ups of one task
constexpr int MAX_REGISTRATIONS = 1024;
constexpr int MAX_PENDING_PM_REPLIES = 1024;  // port manager replies waiting for room
using kernlib::MAX_CALL_WORDS;

// The port manager's answers (port_reply.result), which its clients name too.
using kernlib::PM_MALFORMED;
using kernlib::PM_NAME_TAKEN;
using kernlib::PM_NO_PORT;
using kernlib::PM_NOT_FOUND;
using kernlib::PM_NOT_OWNER;
using kernlib::PM_OK;
using kernlib::PM_TABLE_FULL;
constexpr W PORT_MANAGER_MAXMSZ = sizeof(kernlib::port_request);

// First packet on every connection.
constexpr W PROTOCOL_MAGIC = 0x4b48544b;  // "KTHK"
constexpr W PROTOCOL_VERSION = 5;  // 3: the regions' layout; 4: the Hello's name; 5: the CPUs
enum : W { ROLE_TASK = 1, ROLE_CONTROL = 2 };
enum : W { CONTROL_STATUS = 1, CONTROL_STOP = 2, CONTROL_TRACE_ON = 3, CONTROL_TRACE_OFF = 4 };

// A task's program name as status and trace show it: at most TASK_NAME_SIZE - 1 bytes.
constexpr int TASK_NAME_SIZE = 32;

struct Hello {
    W magic;
    W version;
    W role;
    W control;                  // ROLE_CONTROL: what to do
    char name[TASK_NAME_SIZE];  // ROLE_TASK: its program, NUL-terminated; then zeros
};
static_assert(sizeof(Hello) == 48);
static_assert(__builtin_offsetof(Hello, name) == 16);

// The kernel's answer to a task's Hello; with E_OK it carries three descriptors (SCM_RIGHTS):
// the call area, the reply area and the doorbell (region.h).
struct Welcome {
    W magic;
    ER result;  // E_OK, E_OACV for another user, E_NOMEM when MAX_TASKS are connected
    ID task;
    W kernel_pid;
};
static_assert(sizeof(Welcome) == 16);

// A call: the function number, the argument words as the stub passed them, and the bytes
// behind the one address word that carries data into the kernel (the cre_mbf packet,
// the message of a send, the string of dbg_puts). length is their count as the client
// found it (for a send: the size word); the bytes follow only when 0 < length and
// length <= MAX_MESSAGE.
struct CallHeader {
    FN number;
    W word_count;
    W words[MAX_CALL_WORDS];
    W length;
};
static_assert(sizeof(CallHeader) == 28);
static_assert(__builtin_offsetof(CallHeader, words) == 8);
static_assert(__builtin_offsetof(CallHeader, length) == 24);

enum : W {
    REPLY_RESULT = 1,  // the answer to the call
    // 2 was the end of a task by ter_tsk: the reply area's state word says it now.
    REPLY_TEXT = 3,  // control: a piece of text
    REPLY_END = 4,   // control: the last packet, result in result
};

// An answer: value is the out-word (received size, task id, wake-up count); the bytes
// that follow are the received message or the ref_tsk packet.
struct ReplyHeader {
    W kind;
    ER result;
    W value;
    W length;
};
static_assert(sizeof(ReplyHeader) == 16);

constexpr int MAX_CALL_PACKET = sizeof(CallHeader) + MAX_MESSAGE;  // what the socket reads
constexpr int MAX_REPLY_PACKET = sizeof(ReplyHeader) + MAX_MESSAGE;

// What ref_tsk stores at its packet address (the host kernel's layout).
struct ref_tsk_packet {
    W exinf;    // 0
    W tskpri;   // 1: the host kernel has no priorities
    W tskstat;  // TTS_RUN, TTS_WAI, or TTS_DMT for an id reserved by cre_tsk
    W tskwait;  // TTW_SLP, TTW_SMBF, TTW_MBF while waiting, else 0
    ID wid;     // the message buffer waited on, else 0
    W wupcnt;   // queued wake-ups
    W suscnt;   // 0
    W pid;      // the Linux process of the task; 0 for a reserved id
};
static_assert(sizeof(ref_tsk_packet) == 32);
static_assert(__builtin_offsetof(ref_tsk_packet, wupcnt) == 20);

constexpr W TTS_RUN = 0x01;
constexpr W TTS_WAI = 0x04;
constexpr W TTS_DMT = 0x10;
constexpr W TTW_SLP = 0x0001;
constexpr W TTW_SMBF = 0x0080;
constexpr W TTW_MBF = 0x0100;

// How the process ends when the kernel ends the task (ter_tsk), and when the connection
// to the kernel is lost (the kernel was stopped or died).
constexpr int EXIT_TERMINATED = 143;
constexpr int EXIT_KERNEL_LOST = 129;

// Environment of a kernel started on demand: the host_kernel program that a task starts
// (default: the one of the task's build); passed on to that kernel, a trace of every call
// and the seconds without any task after which it ends itself.
constexpr const char* PROGRAM_ENV = "ITRON_HOST_KERNEL";
constexpr const char* TRACE_ENV = "ITRON_KERNEL_TRACE";
constexpr const char* IDLE_EXIT_ENV = "ITRON_KERNEL_IDLE_EXIT";

}  // namespace host_kernel

#include "host_kernel/client.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "call_delivery.h"
#include "call_path.h"
#include "call_words.h"
#include "caller_bytes.h"
#include "connection.h"
#include "notice.h"
#include "platform_gate.h"

namespace host_kernel {

namespace {

using kernlib::E_MACV;
using kernlib::E_OK;

// This process as a task: one per process, since the gate's backend is a plain function.
struct Task {
    std::string name;  // empty: this process's argv[0]
    CallPath path;
    CallerBytes bytes;
};
Task task;

std::string last_part(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The debug console: the task's own stderr, byte for byte.
void show(const char* text, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(STDERR_FILENO, text, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

int backend(int number, int* args) {
    CallHeader header = {};
    header.number = number;
    int words = kernlib::service_call_words(number);
    header.word_count = words < 0 ? 0 : words;
    for (int i = 0; i < header.word_count; ++i) {
        header.words[i] = args[i];
    }
    Outgoing out = describe_call(number, args);
    if (out.refused != E_OK) {
        return out.refused;
    }
    const void* body = out.body;
    W length = out.length;
    header.length = length;
    task.path.check_served();
    std::size_t body_size =
        length > 0 && length <= MAX_MESSAGE ? static_cast<std::size_t>(length) : 0;
    if (body_size > 0 && !task.bytes.copy(task.path.call_data(), body, body_size)) {
        return E_MACV;  // the message or packet address is not readable
    }
    ReplyHeader reply = task.path.call(header);
    if (reply.kind != REPLY_RESULT || reply.length < 0 || reply.length > MAX_MESSAGE) {
        connection_lost();
    }
    if (reply.result != E_OK) {
        return reply.result;
    }
    store_answer(number, args, reply.value, task.path.answer_data(), reply.length);
    call_words::Properties call = call_words::kernel_properties(number);
    if (call.writes_console) {
        show(static_cast<const char*>(body), static_cast<std::size_t>(length));
    } else if (call.ends_task) {
        _exit(0);
    }
    return reply.result;
}

}  // namespace

void name_task_after(const char* argv0) { task.name = argv0 != nullptr ? last_part(argv0) : ""; }

ID connect_task() {
    disconnect_task();
    ID id = connect_kernel(task.path, task.name);
    if (task.path.attached()) {
        task.bytes.forget();
        platform::install_kernel_backend(backend);
    }
    return id;
}

void disconnect_task() {
    if (task.path.detach()) {
        platform::install_kernel_backend(nullptr);
    }
}

}  // namespace host_kernel

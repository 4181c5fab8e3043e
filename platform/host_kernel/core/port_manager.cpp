/*
 * Keeps a table of names, each with a port and the task that registered it, and answers requests
 * to register, remove or find one. A request arrives as raw bytes and is decoded in handle, which
 * changes the table and returns an Answer; sending it is left to the caller. Names leave the table
 * by request of their owner, or through drop_owner and drop_port, which the kernel has to call
 * when a task or buffer goes, as nothing here notices that by itself.
 */
#include "port_manager.h"

#include <cstring>

#include "trace.h"

namespace host_kernel {

namespace {

using kernlib::port_request;

// The name with its NUL inside the field, and not empty.
bool read_name(const port_request& request, std::string& name) {
    // The search stays inside the field, so a name that fills it without a NUL is refused instead
    // of being read beyond its end. A NUL in the first byte means an empty name.
    const void* nul = std::memchr(request.name, '\0', sizeof request.name);
    if (nul == nullptr || nul == request.name) {
        return false;
    }
    name.assign(request.name, static_cast<const char*>(nul));
    return true;
}

}  // namespace

PortManager::Answer PortManager::handle(ID sender, const char* data, W size,
                                        const std::function<bool(ID)>& port_exists) {
    Answer answer;
    port_request request = {};
    // Copies at most one request and leaves the missing part of a short one zero, so the fields
    // can be read before the size is judged.
    std::memcpy(&request, data,
                static_cast<std::size_t>(size < W{sizeof request} ? size : W{sizeof request}));
    // Without a whole reply_port word there is nobody to answer.
    if (size < static_cast<W>(__builtin_offsetof(port_request, reply_port) + sizeof(ID))) {
        return answer;
    }
    answer.send = true;
    answer.reply_port = request.reply_port;
    // A reference into the answer: each assignment below sets the result that is sent back.
    W& result = answer.reply.result;
    std::string name;
    // The reply port is known by now, so a malformed request still gets an answer. Both the size
    // received and the size the request states must be exact.
    if (size != W{sizeof request} || request.size != W{sizeof request} ||
        !read_name(request, name)) {
        result = PM_MALFORMED;
        return answer;
    }
    auto found = names_.find(name);
    answer.name = name;
    switch (request.operation) {
        case kernlib::PM_REGIST:
            if (request.port < MBF_ID_FIRST || request.port > MBF_ID_LAST) {
                result = PM_MALFORMED;
            } else if (found != names_.end()) {
                // This holds for the owner too: registering a name again, even with the same port,
                // is refused until it is unregistered.
                result = PM_NAME_TAKEN;
                answer.taken_by = found->second.owner;
            } else if (!port_exists(request.port)) {
                // Checked at registration only; afterwards drop_port keeps the table free of ports
                // whose buffer was deleted.
                result = PM_NO_PORT;
            } else if (registrations() >= MAX_REGISTRATIONS) {
                result = PM_TABLE_FULL;
            } else {
                names_.emplace(name, Entry{request.port, sender});
                result = PM_OK;
            }
            break;
        case kernlib::PM_UNREGIST:
            if (found == names_.end()) {
                result = PM_NOT_FOUND;
            } else if (found->second.owner != sender) {
                // A name can be removed only by the task that registered it, but found by any.
                result = PM_NOT_OWNER;
            } else {
                names_.erase(found);
                result = PM_OK;
            }
            break;
        case kernlib::PM_FIND:
            if (found == names_.end()) {
                result = PM_NOT_FOUND;
            } else {
                // The reply carries a port only for a successful find.
                answer.reply.port = found->second.port;
                result = PM_OK;
            }
            break;
        default:
            result = PM_MALFORMED;
            break;
    }
    return answer;
}

void PortManager::drop_owner(ID task) {
    std::erase_if(names_, [task](const auto& entry) { return entry.second.owner == task; });
}

// One port may be registered under several names, and all of them go.
void PortManager::drop_port(ID port) {
    std::erase_if(names_, [port](const auto& entry) { return entry.second.port == port; });
}

// Returns 0 for an unknown name and then leaves owner untouched; owner may be null when the caller
// wants only the port.
ID PortManager::port_of(const std::string& name, ID* owner) const {
    auto found = names_.find(name);
    if (found == names_.end()) {
        return 0;
    }
    if (owner != nullptr) {
        *owner = found->second.owner;
    }
    return found->second.port;
}

// The caller supplies who, because the table knows tasks only by id.
std::string PortManager::status(const std::function<std::string(ID)>& who) const {
    std::string text = "registrations: " + std::to_string(names_.size()) + "\n";
    for (const auto& [name, entry] : names_) {
        text += listed(name) + std::to_string(entry.port) + ", by " + who(entry.owner) + "\n";
    }
    return text;
}

std::string PortManager::listed(const std::string& name) {
    return "  " + quoted(name.data(), name.size(), name.size()) + " -> port ";
}

}  // namespace host_kernel

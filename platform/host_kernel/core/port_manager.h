// The port manager, the kernel's own task on port 11: a table of names and the ports
// registered under them, answering the 64-byte requests of kernlib's client.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "host_kernel/protocol.h"

namespace host_kernel {

class PortManager {
  public:
    struct Answer {
        bool send = false;  // false: no reply port could be read from the request
        ID reply_port = 0;
        kernlib::port_reply reply = {};
        std::string name;  // the request's, when it was well formed
        ID taken_by = 0;   // a registration refused with PM_NAME_TAKEN: who has the name
    };

    // One request of size bytes from task sender. port_exists tells whether a message
    // buffer has the given id.
    Answer handle(ID sender, const char* data, W size, const std::function<bool(ID)>& port_exists);

    // A task that ended loses its registrations; a deleted port loses its names.
    void drop_owner(ID task);
    void drop_port(ID port);

    // The port registered under name, or 0; and the task that registered it.
    ID port_of(const std::string& name, ID* owner = nullptr) const;

    // who: how a task is named in the listing ("task 129 (rd_driver)").
    std::string status(const std::function<std::string(ID)>& who) const;
    // How the listing's line of a registered name begins, up to its port.
    static std::string listed(const std::string& name);
    int registrations() const { return static_cast<int>(names_.size()); }

  private:
    struct Entry {
        ID port;
        ID owner;
    };
    std::map<std::string, Entry> names_;
};

}  // namespace host_kernel

// Message buffers. A message goes at once to a waiting receiver; otherwise it is stored
// when it fits and no sender waits before it; otherwise its sender waits. Messages and
// waiting senders keep FIFO order, so a waiting sender also holds back every later one.
#include <algorithm>
#include <cstring>

#include "kernel.h"
#include "trace.h"

namespace host_kernel {

using kernlib::E_DLT;
using kernlib::E_ID;
using kernlib::E_NOEXS;
using kernlib::E_NOMEM;
using kernlib::E_OACV;
using kernlib::E_OBJ;
using kernlib::E_OK;
using kernlib::E_PAR;
using kernlib::E_TMOUT;
using kernlib::PORT_MANAGER_PORT;

namespace {

// Ids come straight from a task's words or a port request, so this check has to pass before
// buffers_ is indexed with one.
bool mbf_id_valid(ID id) { return id >= MBF_ID_FIRST && id <= MBF_ID_LAST; }

}  // namespace

void Kernel::cre_mbf(Task& self, const Call& c) {
    ID id = c.words[0];
    if (!mbf_id_valid(id)) {
        finish(self, E_ID);
        return;
    }
    kernlib::mbf_packet packet = {};
    // Both the length the call states and the bytes that really came must match the packet;
    // otherwise the copy below could read past the data.
    if (c.length != W{sizeof packet} || c.data_size != W{sizeof packet}) {
        finish(self, E_PAR);
        return;
    }
    std::memcpy(&packet, c.data, sizeof packet);
    // A bufsz of 0 is valid: such a buffer stores nothing, and each message passes directly from a
    // sender to a receiver. maxmsz may also exceed bufsz, and a message larger than the whole ring
    // then travels the same way.
    if (packet.bufsz < 0 || packet.bufsz > MAX_BUFFER || packet.maxmsz <= 0 ||
        packet.maxmsz > MAX_MESSAGE) {
        finish(self, E_PAR);
        return;
    }
    if (buffers_[id]) {
        finish(self, E_OBJ);
        return;
    }
    // The limit covers the capacities of all buffers together, whether full or empty, and reaching
    // it exactly is still allowed.
    if (buffer_total_ + packet.bufsz > MAX_BUFFER_TOTAL) {
        finish(self, E_NOMEM);
        return;
    }
    buffers_[id] = std::make_unique<Buffer>(self.id, packet.bufsz, packet.maxmsz);
    buffer_total_ += packet.bufsz;
    finish(self, E_OK);
}

void Kernel::del_mbf(Task& self, const Call& c) {
    ID id = c.words[0];
    // The range test comes first because the later ones index buffers_. Port 11 is refused even
    // though it exists, since the kernel itself serves it.
    ER check = !mbf_id_valid(id)         ? E_ID
               : id == PORT_MANAGER_PORT ? E_OACV
               : !buffers_[id]           ? E_NOEXS
                                         : E_OK;
    if (check == E_OK) {
        delete_buffer(id);
    }
    finish(self, check);
}

// The caller must have checked that the buffer exists. It is moved out of the table first, so the
// id already counts as free while the waiters are answered, and the local pointer keeps both
// queues alive until the loops end. Names registered for the port go too, so a lookup cannot
// return a deleted buffer. Stored messages are lost with the ring.
void Kernel::delete_buffer(ID id) {
    std::unique_ptr<Buffer> buffer = std::move(buffers_[id]);
    buffer_total_ -= buffer->ring.capacity();
    port_manager_.drop_port(id);
    trace("mbf " + std::to_string(id) + ": deleted");
    for (ID receiver : buffer->receivers) {
        if (Task* task = connected(receiver)) {
            finish(*task, E_DLT);
        }
    }
    for (const Sender& sender : buffer->senders) {
        // A queued port manager reply has no task to answer; only its place in the count is given
        // back.
        if (sender.task == 0) {
            --pending_pm_replies_;
        } else if (Task* task = connected(sender.task)) {
            finish(*task, E_DLT);
        }
    }
}

// Tries the ways to deliver in a fixed order: a waiting receiver, the ring, then the queue of
// senders. Every path that does not queue answers the caller before it returns; a queued caller
// gets its answer later, from receive, drain, a deletion or the end of its wait.
void Kernel::send(Task& self, const Call& c) {
    W tmout = time_out(c);
    ID id = c.words[0];
    W size = c.words[1];
    // The order of the checks is part of the interface.
    if (!mbf_id_valid(id)) {
        finish(self, E_ID);
        return;
    }
    // A size of 0 sent to a buffer that does not exist gives E_PAR, while a size above any limit
    // gives E_NOEXS there, because the upper bound is known only once the buffer is found.
    if (size <= 0) {
        finish(self, E_PAR);
        return;
    }
    Buffer* buffer = buffers_[id].get();
    if (buffer == nullptr) {
        finish(self, E_NOEXS);
        return;
    }
    if (size > buffer->max_message || tmout < TMO_FEVR || c.length != size || c.data_size != size) {
        finish(self, E_PAR);
        return;
    }
    // Requests to the port manager are never stored. The sender gets E_OK whatever becomes of the
    // request; the outcome travels only as a message to the reply port.
    if (id == PORT_MANAGER_PORT) {
        finish(self, E_OK);
        port_manager_request(self.id, c.data, size);
        return;
    }
    if (tracing_) {
        trace_device_message(self, id, c.data, size);
    }
    // Receivers queue only when the ring and the sender queue are both empty, so handing this
    // message over directly overtakes nothing. The front id is used without a null check, so a
    // task must leave this queue before it leaves the kernel.
    if (!buffer->receivers.empty()) {
        Task* receiver = connected(buffer->receivers.front());
        buffer->receivers.pop_front();
        finish(*receiver, E_OK, size, c.data, size);
        finish(self, E_OK);
        return;
    }
    // Room in the ring is not enough: with 3 bytes free and a 5-byte message waiting, a new 2-byte
    // message must queue behind it or it would arrive first.
    if (buffer->senders.empty() && buffer->ring.fits(size)) {
        buffer->ring.push(c.data, size);
        finish(self, E_OK);
        return;
    }
    if (tmout == TMO_POL) {
        finish(self, E_TMOUT);
        return;
    }
    // The kernel's own copy: the task may reuse its memory as soon as the call returns.
    buffer->senders.push_back({self.id, std::vector<char>(c.data, c.data + size)});
    wait(self, Wait::send, id, tmout);
}

// Takes the oldest message from the ring, or else from the first waiting sender, and queues the
// caller only when there is neither. Ring messages come first because they are older than those of
// waiting senders.
void Kernel::receive(Task& self, const Call& c) {
    W tmout = time_out(c);
    ID id = c.words[2];
    if (!mbf_id_valid(id)) {
        finish(self, E_ID);
        return;
    }
    Buffer* buffer = buffers_[id].get();
    ER check = buffer == nullptr         ? E_NOEXS
               : id == PORT_MANAGER_PORT ? E_OACV  // the port manager's own
               : tmout < TMO_FEVR        ? E_PAR
                                         : E_OK;
    if (check != E_OK) {
        finish(self, check);
        return;
    }
    if (!buffer->ring.empty()) {
        W size = buffer->ring.front_size();
        // The message may wrap around the end of the ring, so it is copied out into one contiguous
        // piece for the reply. The scratch buffer is reused by the next receive.
        scratch_.resize(static_cast<std::size_t>(size));
        buffer->ring.pop(scratch_.data());
        finish(self, E_OK, size, scratch_.data(), size);
        // The bytes just freed may admit waiting senders. Without this they would stay blocked
        // although their messages fit.
        drain(*buffer);
        return;
    }
    // With an empty ring, a sender still waits only if its message exceeds the whole capacity.
    // With a capacity of 4 and messages of 8 and 3 bytes waiting, the 8 goes straight to the
    // caller and the drain below then stores the 3.
    if (!buffer->senders.empty()) {
        Sender sender = std::move(buffer->senders.front());
        buffer->senders.pop_front();
        W size = static_cast<W>(sender.message.size());
        finish(self, E_OK, size, sender.message.data(), size);
        if (sender.task == 0) {
            --pending_pm_replies_;
        } else if (Task* task = connected(sender.task)) {
            finish(*task, E_OK);
        }
        drain(*buffer);
        return;
    }
    if (tmout == TMO_POL) {
        finish(self, E_TMOUT);
        return;
    }
    buffer->receivers.push_back(self.id);
    wait(self, Wait::receive, id, tmout);
}

// Stores waiting messages from the front until one does not fit, and answers each sender whose
// message went in. With 7 bytes free and messages of 6, 2 and 1 waiting, the 6 is stored and the 2
// stops the loop; the 1 would fit but may not overtake. It has to run whenever ring space is freed
// or a waiting sender is removed.
void Kernel::drain(Buffer& buffer) {
    while (!buffer.senders.empty() &&
           buffer.ring.fits(static_cast<W>(buffer.senders.front().message.size()))) {
        Sender sender = std::move(buffer.senders.front());
        buffer.senders.pop_front();
        buffer.ring.push(sender.message.data(), static_cast<W>(sender.message.size()));
        if (sender.task == 0) {
            --pending_pm_replies_;
        } else if (Task* task = connected(sender.task)) {
            finish(*task, E_OK);
        }
    }
}

// Takes a task out of the queue it waits in, without answering it. A sleeping task has wait_mbf 0
// and is in no queue. The task's wait fields must still be set when this runs, as they tell which
// queue to search.
void Kernel::unlink_waiter(Task& task) {
    Buffer* buffer = mbf_id_valid(task.wait_mbf) ? buffers_[task.wait_mbf].get() : nullptr;
    if (buffer == nullptr) {
        return;
    }
    if (task.wait == Wait::receive) {
        std::erase(buffer->receivers, task.id);
    } else if (task.wait == Wait::send) {
        std::erase_if(buffer->senders, [&task](const Sender& s) { return s.task == task.id; });
        // The senders behind it may fit now.
        drain(*buffer);
    }
}

// Passes a request to the port manager, records the outcome and posts the reply. The request is
// decoded a second time here only for the operation and the trace; a short one leaves the
// remaining fields zero.
void Kernel::port_manager_request(ID sender, const char* data, W size) {
    PortManager::Answer answer = port_manager_.handle(
        sender, data, size, [this](ID port) { return mbf_id_valid(port) && buffers_[port]; });
    if (!answer.send) {
        trace("port manager: request of " + who(sender) + " has no reply port");
        return;
    }
    kernlib::port_request request = {};
    std::memcpy(&request, data,
                std::min<std::size_t>(sizeof request, static_cast<std::size_t>(size)));
    // A successful registration clears the earlier refusals of that name for the same task, so
    // status stops listing a conflict that is over.
    if (answer.taken_by != 0) {
        refused(sender, answer.name, answer.taken_by);
    } else if (request.operation == kernlib::PM_REGIST && answer.reply.result == PM_OK) {
        std::erase_if(refusals_,
                      [&](const Refusal& r) { return r.task == sender && r.name == answer.name; });
    }
    if (tracing_) {
        trace(
            "port manager: operation " + std::to_string(request.operation) + " " +
            quoted(request.name, strnlen(request.name, sizeof request.name), sizeof request.name) +
            " port " + std::to_string(request.port) + " from " + who(sender) + " = " +
            std::to_string(answer.reply.result) + ", port " + std::to_string(answer.reply.port) +
            ", reply to " + std::to_string(answer.reply_port));
    }
    post(answer.reply_port, reinterpret_cast<const char*>(&answer.reply), sizeof answer.reply);
}

// A name taken is the one refusal that leaves a server running but unreachable (a second
// driver), so it is noted whether tracing or not, once for each task, name and holder, and
// listed by status while the refused task lives.
void Kernel::refused(ID sender, const std::string& name, ID holder) {
    std::string holder_text = who(holder, true);
    for (Refusal& r : refusals_) {
        // The holder is compared as text with its pid, so a new process holding the name under a
        // reused task id counts as a new conflict and is noted again.
        if (r.task == sender && r.name == name && r.holder == holder_text) {
            ++r.times;
            return;
        }
    }
    std::string shown = quoted(name.data(), name.size(), name.size());
    note("port manager: " + who(sender, true) + " cannot register " + shown + ": " + holder_text +
         " has it");
    if (refusals_.size() < MAX_REFUSALS) {
        refusals_.push_back({sender, name, holder_text, 1});
    }
}

// Delivers a reply in the same order as send, but nobody can wait for it or be told of a failure,
// so a reply that cannot be delivered is traced and dropped. The cap on pending replies covers all
// buffers together and bounds the memory held by replies that are not fetched.
void Kernel::post(ID port, const char* data, W size) {
    Buffer* buffer =
        mbf_id_valid(port) && port != PORT_MANAGER_PORT ? buffers_[port].get() : nullptr;
    if (buffer == nullptr || size > buffer->max_message) {
        trace("port manager: reply to port " + std::to_string(port) + " dropped");
        return;
    }
    if (!buffer->receivers.empty()) {
        Task* receiver = connected(buffer->receivers.front());
        buffer->receivers.pop_front();
        finish(*receiver, E_OK, size, data, size);
    } else if (buffer->senders.empty() && buffer->ring.fits(size)) {
        buffer->ring.push(data, size);
    } else if (pending_pm_replies_ < MAX_PENDING_PM_REPLIES) {
        // The port manager is the kernel's: its reply waits without holding anyone up.
        buffer->senders.push_back({0, std::vector<char>(data, data + size)});
        ++pending_pm_replies_;
    } else {
        trace("port manager: reply to port " + std::to_string(port) + " dropped, too many waiting");
    }
}

}  // namespace host_kernel

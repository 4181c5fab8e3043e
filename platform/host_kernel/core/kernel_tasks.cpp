// Task calls. A connected task is a Linux process; cre_tsk only reserves an id (a dormant
// task that never runs), since programs start as processes, not from the kernel.
#include "call_words.h"
#include "kernel.h"

namespace host_kernel {

// The emulator checks the bytes that the list names for the packet; this fills them.
static_assert(call_words::kernel_call(kernlib::fn::ref_tsk).word[0].amount ==
              sizeof(ref_tsk_packet));

using kernlib::E_ID;
using kernlib::E_NOEXS;
using kernlib::E_NOSPT;
using kernlib::E_OBJ;
using kernlib::E_OK;
using kernlib::E_QOVR;
using kernlib::E_RLWAI;

// The answer is the same whatever the words hold; not even the task id is checked.
void Kernel::not_supported(Task& self, const Call&) { finish(self, E_NOSPT); }

// E_OK means the id is in range and its slot is connected or reserved, so callers must still tell
// a running task from a dormant one. The range test has to come first, as it guards the index.
ER Kernel::task_id_check(ID id) const {
    if (id < TASK_ID_FIRST || id > TASK_ID_LAST) {
        return E_ID;
    }
    return tasks_[id].kind == TaskSlot::Kind::free ? E_NOEXS : E_OK;
}

void Kernel::cre_tsk(Task& self, const Call& c) {
    ID id = c.words[0];
    if (id < TASK_ID_FIRST || id > TASK_ID_LAST) {
        finish(self, E_ID);
        return;
    }
    TaskSlot& slot = tasks_[id];
    if (slot.kind != TaskSlot::Kind::free) {
        finish(self, E_OBJ);
        return;
    }
    // The slot holds no Task object, which is why the other calls see a null pointer for a dormant
    // task. The owner is kept so that the reservation can end with the task that made it.
    slot.kind = TaskSlot::Kind::reserved;
    slot.owner = self.id;
    finish(self, E_OK);
}

void Kernel::del_tsk(Task& self, const Call& c) {
    ID id = c.words[0];
    ER check = task_id_check(id);
    if (check == E_OK && tasks_[id].kind == TaskSlot::Kind::connected) {
        check = E_OBJ;  // not dormant
    }
    if (check == E_OK) {
        tasks_[id].kind = TaskSlot::Kind::free;
        tasks_[id].owner = 0;
    }
    finish(self, check);
}

// No path ends in E_OK: an id that passes the check is either connected, which gives E_OBJ, or
// reserved, which gives E_NOSPT.
void Kernel::sta_tsk(Task& self, const Call& c) {
    ID id = c.words[0];
    ER check = task_id_check(id);
    if (check == E_OK) {
        // A running task cannot be started; a reserved one has no code the kernel could run.
        check = tasks_[id].kind == TaskSlot::Kind::connected ? E_OBJ : E_NOSPT;
    }
    finish(self, check);
}

void Kernel::ext_tsk(Task& self, const Call&) {
    // The id is copied because self must not be used once remove_task has run. The answer goes out
    // before the removal, while the task still exists, and the link is closed last so that the
    // answer can still reach the process.
    ID id = self.id;
    finish(self, E_OK);
    remove_task(id);
    outbox_.close_task(id, false);
}

void Kernel::ter_tsk(Task& self, const Call& c) {
    ID id = c.words[0];
    ER check = task_id_check(id);
    // Ending itself is what ext_tsk is for. Refusing it here also keeps self valid for the answer
    // that follows the removal.
    if (check == E_OK && (id == self.id || tasks_[id].kind != TaskSlot::Kind::connected)) {
        check = E_OBJ;  // itself, or a dormant task
    }
    if (check == E_OK) {
        remove_task(id);
        outbox_.close_task(id, true);
    }
    finish(self, check);
}

void Kernel::rel_wai(Task& self, const Call& c) {
    ID id = c.words[0];
    ER check = task_id_check(id);
    Task* target = check == E_OK ? connected(id) : nullptr;
    if (check == E_OK && (target == nullptr || target->wait == Wait::none)) {
        check = E_OBJ;  // dormant or not waiting; the caller itself is never waiting
    }
    if (check == E_OK) {
        // The target's pending call ends with E_RLWAI, and the caller then gets its own E_OK.
        release(*target, E_RLWAI);
    }
    finish(self, check);
}

void Kernel::get_tid(Task& self, const Call&) { finish(self, E_OK, self.id); }

void Kernel::ref_tsk(Task& self, const Call& c) {
    // The id is in word 1 here, as word 0 belongs to the packet that the answer fills.
    ID id = c.words[1] == TSK_SELF ? self.id : c.words[1];
    ER check = task_id_check(id);
    if (check != E_OK) {
        finish(self, check);
        return;
    }
    ref_tsk_packet packet = {};
    // Priorities are left to Linux, so every task reports the same fixed value.
    packet.tskpri = 1;
    Task* target = connected(id);
    if (target == nullptr) {
        packet.tskstat = TTS_DMT;
    } else {
        packet.pid = target->pid;
        packet.wupcnt = target->wakeups;
        // Fields not set here stay zero from the initialiser, so a running task shows no wait
        // reason and a dormant one no pid.
        switch (target->wait) {
            case Wait::none:
                packet.tskstat = TTS_RUN;
                break;
            case Wait::sleep:
                packet.tskwait = TTW_SLP;
                break;
            case Wait::send:
                packet.tskwait = TTW_SMBF;
                break;
            case Wait::receive:
                packet.tskwait = TTW_MBF;
                break;
        }
        if (target->wait != Wait::none) {
            packet.tskstat = TTS_WAI;
            // For a sleeping task this is 0, the buffer id slp_tsk passes to wait.
            packet.wid = target->wait_mbf;
        }
    }
    finish(self, E_OK, 0, reinterpret_cast<const char*>(&packet), sizeof packet);
}

// Uses up one stored wakeup if there is one, and otherwise waits without a time limit. After two
// wup_tsk calls on a running task, its next two slp_tsk calls return at once and the third waits.
void Kernel::slp_tsk(Task& self, const Call&) {
    if (self.wakeups > 0) {
        --self.wakeups;
        finish(self, E_OK);
        return;
    }
    wait(self, Wait::sleep, 0, TMO_FEVR);
}

void Kernel::wup_tsk(Task& self, const Call& c) {
    ID id = c.words[0];
    ER check = task_id_check(id);
    Task* target = check == E_OK ? connected(id) : nullptr;
    if (check == E_OK && (target == nullptr || target == &self)) {
        check = E_OBJ;  // dormant, or itself
    }
    if (check != E_OK) {
        finish(self, check);
        return;
    }
    // A wakeup that ends a sleep is not counted as well, or the next slp_tsk would return at once
    // for no reason. A task waiting on a message buffer is not woken; the wakeup is stored for its
    // next sleep.
    if (target->wait == Wait::sleep) {
        // At the limit the count stays as it is and only the caller learns of it, through E_QOVR.
        finish(*target, E_OK);
    } else if (target->wakeups >= MAX_WAKEUPS) {
        finish(self, E_QOVR);
        return;
    } else {
        ++target->wakeups;
    }
    finish(self, E_OK);
}

void Kernel::can_wup(Task& self, const Call& c) {
    ID id = c.words[1] == TSK_SELF ? self.id : c.words[1];
    ER check = task_id_check(id);
    Task* target = check == E_OK ? connected(id) : nullptr;
    if (check == E_OK && target == nullptr) {
        check = E_OBJ;  // dormant
    }
    if (check != E_OK) {
        finish(self, check);
        return;
    }
    // The count is read before it is cleared, since the caller gets the number of wakeups
    // cancelled.
    W count = target->wakeups;
    target->wakeups = 0;
    finish(self, E_OK, count);
}

}  // namespace host_kernel

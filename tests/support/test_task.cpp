// A task for the host kernel's tests: connects, prints "task <id>", then carries out one
// command per line of standard input and prints one line per command, starting with the
// kernel's result. Bytes travel as hexadecimal ("-" for none).
//
//   cre_mbf ID BUFSZ MAXMSZ      del_mbf ID
//   snd|psnd ID SIZE HEX         tsnd ID SIZE HEX TMOUT
//   rcv|prcv ID CAPACITY         trcv ID CAPACITY TMOUT    -> result size hex
//   slp  wup ID  can_wup ID (-> result count)  get_tid (-> result id)  rel_wai ID
//   odd_out (-> get_tid's result and id, can_wup's of the task itself, each word at an
//   odd address)
//   cre_tsk ID  del_tsk ID  sta_tsk ID  ter_tsk ID  ext_tsk  vcre_tsk (-> result id)
//   ref_tsk ID (-> result tskstat tskwait wid wupcnt pid)
//   puts HEX                     call NUMBER WORD...  (any call, words as given)
//   get_port BUFSZ MAXMSZ (-> port)  regist NAME PORT  unregist NAME  find NAME (-> result port)
//   exit STATUS
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host_kernel/client.h"
#include "kernlib/message_port.h"
#include "kernlib/port_manager.h"
#include "kernlib/sys_debug.h"
#include "kernlib/sys_message.h"
#include "kernlib/sys_task.h"

namespace {

using namespace kernlib;

std::vector<char> from_hex(const std::string& hex) {
    std::vector<char> bytes;
    if (hex == "-") {
        return bytes;
    }
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string to_hex(const char* data, W size) {
    if (size <= 0) {
        return "-";
    }
    std::string text;
    char digits[3];
    for (W i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(data[i]));
        text += digits;
    }
    return text;
}

// The words of a command line after the command's name, taken in order.
class Words {
  public:
    explicit Words(std::istringstream& in) : in_(in) {}
    W word() {
        long long value = 0;
        in_ >> value;
        return static_cast<W>(value);
    }
    std::string text() {
        std::string value;
        in_ >> value;
        return value;
    }

  private:
    std::istringstream& in_;
};

// An answer line: the parts apart by spaces.
template <typename First, typename... Rest>
std::string line(const First& first, const Rest&... rest) {
    std::ostringstream out;
    out << first;
    ((out << ' ' << rest), ...);
    return out.str();
}

// What the send calls take: the buffer's id, the size as given and the bytes, at least
// one of them, so that a size of 0 or less still passes an address.
struct Message {
    ID id;
    W size;
    std::vector<char> bytes;
};

Message message(Words& in) {
    ID id = in.word();
    W size = in.word();
    std::vector<char> bytes = from_hex(in.text());
    bytes.resize(static_cast<std::size_t>(size > 0 ? size : 1));
    return {id, size, std::move(bytes)};
}

// What the receive calls take: the buffer's id and room of the capacity given (at least
// one byte), the size left at -1 for a call that does not set it.
struct Room {
    ID id;
    std::vector<char> bytes;
    W size = -1;
};

Room room(Words& in) {
    ID id = in.word();
    W capacity = in.word();
    return {id, std::vector<char>(static_cast<std::size_t>(capacity > 0 ? capacity : 1))};
}

std::string received(ER result, const Room& room) {
    return line(result, room.size, to_hex(room.bytes.data(), result == 0 ? room.size : 0));
}

struct Command {
    const char* name;
    std::string (*run)(Words& in);
};

constexpr Command commands[] = {
    {"cre_mbf",
     [](Words& in) {
         ID id = in.word();
         mbf_packet packet = {0, 0, in.word(), in.word()};
         return line(cre_mbf(id, &packet));
     }},
    {"del_mbf", [](Words& in) { return line(del_mbf(in.word())); }},
    {"snd",
     [](Words& in) {
         Message m = message(in);
         return line(snd_mbf(m.id, m.size, m.bytes.data()));
     }},
    {"psnd",
     [](Words& in) {
         Message m = message(in);
         return line(psnd_mbf(m.id, m.size, m.bytes.data()));
     }},
    {"tsnd",
     [](Words& in) {
         Message m = message(in);
         W timeout = in.word();
         return line(tsnd_mbf(m.id, m.size, m.bytes.data(), timeout));
     }},
    {"rcv",
     [](Words& in) {
         Room r = room(in);
         ER result = rcv_mbf(r.bytes.data(), &r.size, r.id);
         return received(result, r);
     }},
    {"prcv",
     [](Words& in) {
         Room r = room(in);
         ER result = prcv_mbf(r.bytes.data(), &r.size, r.id);
         return received(result, r);
     }},
    {"trcv",
     [](Words& in) {
         Room r = room(in);
         W timeout = in.word();
         ER result = trcv_mbf(r.bytes.data(), &r.size, r.id, timeout);
         return received(result, r);
     }},
    {"slp", [](Words&) { return line(slp_tsk()); }},
    {"wup", [](Words& in) { return line(wup_tsk(in.word())); }},
    {"can_wup",
     [](Words& in) {
         W count = -1;
         ER result = can_wup(&count, in.word());
         return line(result, count);
     }},
    {"get_tid",
     [](Words&) {
         ID id = -1;
         ER result = get_tid(&id);
         return line(result, id);
     }},
    {"odd_out",
     [](Words&) {
         alignas(8) char words[16] = {};
         ER got = get_tid(reinterpret_cast<ID*>(words + 1));
         ER counted = can_wup(reinterpret_cast<W*>(words + 9), 0);
         ID id = 0;
         W count = 0;
         std::memcpy(&id, words + 1, sizeof id);
         std::memcpy(&count, words + 9, sizeof count);
         return line(got, id, counted, count);
     }},
    {"rel_wai", [](Words& in) { return line(rel_wai(in.word())); }},
    {"cre_tsk", [](Words& in) { return line(cre_tsk(in.word(), nullptr)); }},
    {"del_tsk", [](Words& in) { return line(del_tsk(in.word())); }},
    {"sta_tsk", [](Words& in) { return line(sta_tsk(in.word(), 0)); }},
    {"ter_tsk", [](Words& in) { return line(ter_tsk(in.word())); }},
    {"ext_tsk", [](Words&) { return line(ext_tsk()); }},
    {"vcre_tsk",
     [](Words&) {
         ID id = -1;
         ER result = vcre_tsk(nullptr, &id);
         return line(result, id);
     }},
    {"ref_tsk",
     [](Words& in) {
         W packet[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
         ER result = ref_tsk(packet, in.word());
         return line(result, packet[2], packet[3], packet[4], packet[5], packet[7]);
     }},
    {"puts",
     [](Words& in) {
         std::vector<char> bytes = from_hex(in.text());
         bytes.push_back('\0');
         return line(dbg_puts(bytes.data()));
     }},
    {"call",
     [](Words& in) {
         FN number = in.word();
         W words[4] = {};
         for (W& w : words) {
             w = in.word();
         }
         return line(call_syscall(number, words));
     }},
    {"get_port",
     [](Words& in) {
         W bufsz = in.word();
         return line(get_port(bufsz, in.word()));
     }},
    {"regist",
     [](Words& in) {
         std::string name = in.text();
         return line(regist_port(name.c_str(), in.word()));
     }},
    {"unregist", [](Words& in) { return line(unregist_port(in.text().c_str())); }},
    {"find",
     [](Words& in) {
         ID port = -1;
         W result = find_port(in.text().c_str(), &port);
         return line(result, port);
     }},
    {"exit", [](Words& in) -> std::string { _exit(in.word()); }},
};

std::string run(std::istringstream& in, const std::string& command) {
    Words words(in);
    for (const Command& c : commands) {
        if (command == c.name) {
            return c.run(words);
        }
    }
    return "unknown command " + command;
}

}  // namespace

int main() {
    ID id = host_kernel::connect_task();
    if (id <= 0) {
        std::cout << "connect " << id << std::endl;
        return 1;
    }
    std::cout << "task " << id << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        std::cout << run(in, command) << std::endl;
    }
    return 0;
}

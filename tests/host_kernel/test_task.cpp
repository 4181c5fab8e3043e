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

std::string run(std::istringstream& in, const std::string& command) {
    auto word = [&in]() {
        long long value = 0;
        in >> value;
        return static_cast<W>(value);
    };
    auto text = [&in]() {
        std::string value;
        in >> value;
        return value;
    };
    std::ostringstream out;
    if (command == "cre_mbf") {
        ID id = word();
        mbf_packet packet = {0, 0, word(), word()};
        out << cre_mbf(id, &packet);
    } else if (command == "del_mbf") {
        out << del_mbf(word());
    } else if (command == "snd" || command == "psnd" || command == "tsnd") {
        ID id = word();
        W size = word();
        std::vector<char> message = from_hex(text());
        message.resize(static_cast<std::size_t>(size > 0 ? size : 1));
        ER result = command == "snd"    ? snd_mbf(id, size, message.data())
                    : command == "psnd" ? psnd_mbf(id, size, message.data())
                                        : tsnd_mbf(id, size, message.data(), word());
        out << result;
    } else if (command == "rcv" || command == "prcv" || command == "trcv") {
        ID id = word();
        W capacity = word();
        std::vector<char> buffer(static_cast<std::size_t>(capacity > 0 ? capacity : 1));
        W size = -1;
        ER result = command == "rcv"    ? rcv_mbf(buffer.data(), &size, id)
                    : command == "prcv" ? prcv_mbf(buffer.data(), &size, id)
                                        : trcv_mbf(buffer.data(), &size, id, word());
        out << result << ' ' << size << ' ' << to_hex(buffer.data(), result == 0 ? size : 0);
    } else if (command == "slp") {
        out << slp_tsk();
    } else if (command == "wup") {
        out << wup_tsk(word());
    } else if (command == "can_wup") {
        W count = -1;
        ER result = can_wup(&count, word());
        out << result << ' ' << count;
    } else if (command == "get_tid") {
        ID id = -1;
        ER result = get_tid(&id);
        out << result << ' ' << id;
    } else if (command == "odd_out") {
        alignas(8) char words[16] = {};
        ER got = get_tid(reinterpret_cast<ID*>(words + 1));
        ER counted = can_wup(reinterpret_cast<W*>(words + 9), 0);
        ID id = 0;
        W count = 0;
        std::memcpy(&id, words + 1, sizeof id);
        std::memcpy(&count, words + 9, sizeof count);
        out << got << ' ' << id << ' ' << counted << ' ' << count;
    } else if (command == "rel_wai") {
        out << rel_wai(word());
    } else if (command == "cre_tsk") {
        out << cre_tsk(word(), nullptr);
    } else if (command == "del_tsk") {
        out << del_tsk(word());
    } else if (command == "sta_tsk") {
        out << sta_tsk(word(), 0);
    } else if (command == "ter_tsk") {
        out << ter_tsk(word());
    } else if (command == "ext_tsk") {
        out << ext_tsk();
    } else if (command == "vcre_tsk") {
        ID id = -1;
        ER result = vcre_tsk(nullptr, &id);
        out << result << ' ' << id;
    } else if (command == "ref_tsk") {
        W packet[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
        ER result = ref_tsk(packet, word());
        out << result << ' ' << packet[2] << ' ' << packet[3] << ' ' << packet[4] << ' '
            << packet[5] << ' ' << packet[7];
    } else if (command == "puts") {
        std::vector<char> bytes = from_hex(text());
        bytes.push_back('\0');
        out << dbg_puts(bytes.data());
    } else if (command == "call") {
        FN number = word();
        W words[4] = {};
        for (W& w : words) {
            w = word();
        }
        out << call_syscall(number, words);
    } else if (command == "get_port") {
        W bufsz = word();
        out << get_port(bufsz, word());
    } else if (command == "regist") {
        std::string name = text();
        out << regist_port(name.c_str(), word());
    } else if (command == "unregist") {
        out << unregist_port(text().c_str());
    } else if (command == "find") {
        ID port = -1;
        W result = find_port(text().c_str(), &port);
        out << result << ' ' << port;
    } else if (command == "exit") {
        _exit(word());
    } else {
        out << "unknown command " << command;
    }
    return out.str();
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

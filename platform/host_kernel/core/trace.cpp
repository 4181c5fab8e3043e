#include "trace.h"

#include <cstdio>

namespace host_kernel {

namespace fn = kernlib::fn;

std::string error_name(ER code) {
    switch (code) {
        case kernlib::E_OK:
            return "E_OK";
        case E_SYS:
            return "E_SYS";
        case kernlib::E_NOMEM:
            return "E_NOMEM";
        case kernlib::E_NOSPT:
            return "E_NOSPT";
        case kernlib::E_RSFN:
            return "E_RSFN";
        case kernlib::E_PAR:
            return "E_PAR";
        case kernlib::E_ID:
            return "E_ID";
        case kernlib::E_NOEXS:
            return "E_NOEXS";
        case kernlib::E_OBJ:
            return "E_OBJ";
        case E_MACV:
            return "E_MACV";
        case kernlib::E_OACV:
            return "E_OACV";
        case kernlib::E_QOVR:
            return "E_QOVR";
        case kernlib::E_DLT:
            return "E_DLT";
        case E_TMOUT:
            return "E_TMOUT";
        case E_RLWAI:
            return "E_RLWAI";
        default:
            return std::to_string(code);
    }
}

namespace {

// Bit i set: word i of the call is an address.
unsigned address_words(FN number) {
    switch (number) {
        case fn::cre_tsk:
            return 0b10;
        case fn::get_tid:
            return 0b1;
        case fn::ref_tsk:
            return 0b1;
        case fn::can_wup:
            return 0b1;
        case fn::cre_mbf:
            return 0b10;
        case fn::snd_mbf:
        case fn::psnd_mbf:
        case fn::tsnd_mbf:
            return 0b100;
        case fn::rcv_mbf:
        case fn::prcv_mbf:
        case fn::trcv_mbf:
            return 0b11;
        case fn::dbg_puts:
            return 0b1;
        default:
            return 0;
    }
}

}  // namespace

std::string format_call(FN number, int word_count, const W* words) {
    const char* name = kernlib::service_call_name(number);
    std::string text = name != nullptr ? name : "call_" + std::to_string(number);
    text += '(';
    unsigned addresses = address_words(number);
    for (int i = 0; i < word_count && i < MAX_CALL_WORDS; ++i) {
        char word[16];
        if ((addresses >> i) & 1) {
            std::snprintf(word, sizeof word, "0x%08x", static_cast<unsigned>(words[i]));
        } else {
            std::snprintf(word, sizeof word, "%d", words[i]);
        }
        text += i == 0 ? "" : ", ";
        text += word;
    }
    return text + ')';
}

std::string quoted(const char* data, std::size_t size, std::size_t limit) {
    std::string text = "\"";
    for (std::size_t i = 0; i < size && i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '"' || c == '\\') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c == '\n') {
            text += "\\n";
        } else if (c >= 0x20 && c < 0x7f) {
            text += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            text += escape;
        }
    }
    text += '"';
    if (size > limit) {
        text += "...";
    }
    return text;
}

}  // namespace host_kernel

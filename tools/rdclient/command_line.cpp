#include "command_line.h"

#include "message.h"
#include "number.h"

namespace rdclient {
namespace {

bool same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

struct command_form {
    const char* name;
    command_kind kind;
    int least;  // arguments after the command's name
    int most;
    const char* usage;
};

const command_form forms[] = {
    {"size", COMMAND_SIZE, 0, 0,
     "  rdclient size                  the disk's size in bytes, on standard output\n"},
    {"read", COMMAND_READ, 2, 2,
     "  rdclient read OFFSET LENGTH    LENGTH bytes from OFFSET to standard output\n"},
    {"write", COMMAND_WRITE, 1, 2,
     "  rdclient write OFFSET [FILE]   FILE, or standard input (none or -), from OFFSET on\n"},
    {"load", COMMAND_LOAD, 1, 1,
     "  rdclient load FILE             the image FILE from offset 0 on\n"},
    {"dump", COMMAND_DUMP, 0, 0,
     "  rdclient dump                  the whole disk to standard output\n"},
    {"help", COMMAND_HELP, 0, 0, "  rdclient help                  this text\n"},
};

bool number_argument(const char* text, kernlib::W* out) {
    if (parse_number(text, out)) {
        return true;
    }
    message()
        .text("rdclient: not a number: ")
        .text(text)
        .text(" (decimal, or hexadecimal after 0x, up to 2147483647)\n")
        .write_to(STDERR_FD);
    return false;
}

bool mistake(const char* what, const char* detail) {
    message().text("rdclient: ").text(what).text(detail).text("\n").write_to(STDERR_FD);
    print_usage(STDERR_FD);
    return false;
}

}  // namespace

void print_usage(int fd) {
    message().text("usage:\n").write_to(fd);
    for (const command_form& form : forms) {
        message().text(form.usage).write_to(fd);
    }
    message()
        .text("Numbers are decimal, or hexadecimal after 0x. Messages go to standard error.\n")
        .write_to(fd);
}

bool parse_command(int argc, char** argv, command* cmd) {
    if (argc < 2) {
        return mistake("no command given", "");
    }
    const command_form* form = nullptr;
    for (const command_form& f : forms) {
        if (same(argv[1], f.name)) {
            form = &f;
        }
    }
    if (form == nullptr) {
        return mistake("unknown command: ", argv[1]);
    }
    int given = argc - 2;
    if (given < form->least || given > form->most) {
        return mistake("wrong number of arguments for ", form->name);
    }
    char** args = argv + 2;
    cmd->kind = form->kind;
    cmd->offset = 0;
    cmd->length = 0;
    cmd->file = nullptr;
    switch (form->kind) {
        case COMMAND_READ:
            return number_argument(args[0], &cmd->offset) && number_argument(args[1], &cmd->length);
        case COMMAND_WRITE:
            if (given == 2 && !same(args[1], "-")) {
                cmd->file = args[1];
            }
            return number_argument(args[0], &cmd->offset);
        case COMMAND_LOAD:
            cmd->file = args[0];
            return true;
        default:
            return true;
    }
}

}  // namespace rdclient

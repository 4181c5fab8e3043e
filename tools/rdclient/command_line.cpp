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
     "  rdclient load FILE             the image FILE (- for standard input) from offset 0 on\n"},
    {"dump", COMMAND_DUMP, 0, 0,
     "  rdclient dump                  the whole disk to standard output\n"},
    {"help", COMMAND_HELP, 0, 0, "  rdclient help                  this text\n"},
};

struct option_form {
    const char* short_name;  // nullptr: none
    const char* long_name;
    const char* usage;
};

const option_form options[] = {
    {"-h", "--help", "  -h, --help      this text\n"},
    {nullptr, "--version", "      --version   the version\n"},
    {"-q", "--quiet", "  -q, --quiet     no progress\n"},
    {nullptr, "--progress", "      --progress  progress as a line per 4 MiB, also on a terminal\n"},
};

const char* const number_rules =
    "Numbers are decimal (leading zeros are no octal), or hexadecimal after 0x, with an\n"
    "optional K, M or G (also KiB, MiB, GiB) for powers of 1024, up to 2147483647.\n"
    "Messages and progress go to standard error.\n";

bool mistake(const char* what, const char* detail) {
    message().text("rdclient: ").text(what).text(detail).text("\n").write_to(STDERR_FD);
    print_usage(STDERR_FD);
    return false;
}

bool number_argument(const char* text, kernlib::W* out) {
    switch (parse_number(text, out)) {
        case NUMBER_OK:
            return true;
        case NUMBER_TOO_LARGE:
            message()
                .text("rdclient: number too large: ")
                .text(text)
                .text(" (at most 2147483647)\n")
                .write_to(STDERR_FD);
            return false;
        case NUMBER_MALFORMED:
            break;
    }
    message()
        .text("rdclient: not a number: ")
        .text(text)
        .text(" (decimal, or hexadecimal after 0x, with K, M or G for powers of 1024)\n")
        .write_to(STDERR_FD);
    return false;
}

// An argument that begins with - and is not "-" (standard input) nor a negative number,
// which is refused as a number.
bool looks_like_option(const char* arg) {
    return arg[0] == '-' && arg[1] != '\0' && !(arg[1] >= '0' && arg[1] <= '9');
}

const option_form* find_option(const char* arg) {
    for (const option_form& o : options) {
        if ((o.short_name != nullptr && same(arg, o.short_name)) || same(arg, o.long_name)) {
            return &o;
        }
    }
    return nullptr;
}

// The arguments that are not options; more than a command takes are only counted.
struct positionals {
    static constexpr int KEPT = 4;
    char* kept[KEPT];
    int count = 0;
};

}  // namespace

bool print_usage(int fd) {
    bool written =
        message().text("usage: rdclient [OPTION...] COMMAND [ARGUMENT...]\n").write_to(fd);
    for (const command_form& form : forms) {
        written = message().text(form.usage).write_to(fd) && written;
    }
    written = message().text("options:\n").write_to(fd) && written;
    for (const option_form& option : options) {
        written = message().text(option.usage).write_to(fd) && written;
    }
    return message().text(number_rules).write_to(fd) && written;
}

bool print_version(int fd) { return message().text("rdclient " ITRON_VERSION "\n").write_to(fd); }

bool parse_command(int argc, char** argv, command* cmd) {
    cmd->offset = 0;
    cmd->length = 0;
    cmd->file = nullptr;
    cmd->progress = PROGRESS_AUTO;
    positionals given;
    bool options_ended = false;
    bool help = false;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (!options_ended && same(arg, "--")) {
            options_ended = true;
            continue;
        }
        if (options_ended || !looks_like_option(arg)) {
            if (given.count < positionals::KEPT) {
                given.kept[given.count] = arg;
            }
            ++given.count;
            continue;
        }
        const option_form* option = find_option(arg);
        if (option == nullptr) {
            return mistake("unknown option: ", arg);
        }
        if (same(option->long_name, "--help")) {
            help = true;
        } else if (same(option->long_name, "--version")) {
            version = true;
        } else {
            cmd->progress = same(option->long_name, "--quiet") ? PROGRESS_QUIET : PROGRESS_LINES;
        }
    }
    if (help || version) {
        cmd->kind = help ? COMMAND_HELP : COMMAND_VERSION;
        return true;
    }
    if (given.count == 0) {
        return mistake("no command given", "");
    }
    const command_form* form = nullptr;
    for (const command_form& f : forms) {
        if (same(given.kept[0], f.name)) {
            form = &f;
        }
    }
    if (form == nullptr) {
        return mistake("unknown command: ", given.kept[0]);
    }
    int count = given.count - 1;
    if (count < form->least || count > form->most) {
        return mistake("wrong number of arguments for ", form->name);
    }
    char** args = given.kept + 1;
    cmd->kind = form->kind;
    switch (form->kind) {
        case COMMAND_READ:
            return number_argument(args[0], &cmd->offset) && number_argument(args[1], &cmd->length);
        case COMMAND_WRITE:
            if (count == 2 && !same(args[1], "-")) {
                cmd->file = args[1];
            }
            return number_argument(args[0], &cmd->offset);
        case COMMAND_LOAD:
            if (!same(args[0], "-")) {
                cmd->file = args[0];
            }
            return true;
        default:
            return true;
    }
}

}  // namespace rdclient

/*
 * Turns argv into a command, or tells on standard error what is wrong with it. parse_command()
 * first passes each argument through a scan, which notes options and keeps the rest, so options
 * may stand before or after the command. Only then does it look up the command's name, check the
 * number of arguments and convert them. The two tables, forms and options, serve both the parsing
 * and the usage text, so a new entry shows up in the help by itself but still needs its handling
 * in take_arguments() or scan::take().
 */
#include "rdclient/command_line.h"

#include "rdclient/message.h"
#include "rdclient/number.h"

namespace rdclient {
namespace {

// Stops at the first difference or at the end of a; the strings are equal only if both end there.
// "read" against "readme" stops at NUL against 'm' and gives false.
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

// print_usage() shows the forms in this order. least and most are what lets take_arguments() index
// its arguments without a check of its own.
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
    {"-q", "--quiet", "  -q, --quiet     no progress, also on a terminal\n"},
    {nullptr, "--progress", "      --progress  progress as a line per 4 MiB, wherever it goes\n"},
};

const char* const number_rules =
    "Numbers are decimal (leading zeros are no octal), or hexadecimal after 0x, with an\n"
    "optional K, M or G (or k, m, g; also KiB, MiB, GiB) for powers of 1024, up to\n"
    "2147483647. Messages and progress go to standard error: on a terminal one line\n"
    "redrawn in place, elsewhere none unless --progress is given.\n";

void try_help() {
    message(STDERR_FD).text("Try 'rdclient --help' for more information.\n").write();
}

// A usage mistake: what was wrong, in one line, and where to read more.
bool mistake(const char* what, const char* detail) {
    message(STDERR_FD).text("rdclient: ").text(what).text(detail).text("\n").write();
    try_help();
    return false;
}

// Converts one argument; on false the user has been told already, so callers just pass the false
// on.
bool number_argument(const char* text, kernlib::W* out) {
    message line(STDERR_FD);
    switch (parse_number(text, out)) {
        case NUMBER_OK:
            return true;
        case NUMBER_TOO_LARGE:
            line.text("rdclient: number too large: ").text(text).text(" (at most 2147483647)\n");
            break;
        case NUMBER_MALFORMED:
            line.text("rdclient: not a number: ").text(text);
            line.text(" (decimal, or hexadecimal after 0x, with K, M or G for powers of 1024)\n");
            break;
    }
    line.write();
    try_help();
    return false;
}

// An argument that begins with - and is not "-" (standard input) nor a negative number,
// which is refused as a number.
bool looks_like_option(const char* arg) {
    return arg[0] == '-' && arg[1] != '\0' && !(arg[1] >= '0' && arg[1] <= '9');
}

// Returns the same entry for the short and the long form, so the caller need compare long names
// only.
const option_form* find_option(const char* arg) {
    for (const option_form& o : options) {
        if ((o.short_name != nullptr && same(arg, o.short_name)) || same(arg, o.long_name)) {
            return &o;
        }
    }
    return nullptr;
}

// The arguments as they come: options noted, the others kept (more than a command takes
// are only counted).
struct scan {
    // Room for the command's name and its arguments, of which no form takes more than 2. A form
    // with more than 3 would need a larger KEPT.
    static constexpr int KEPT = 4;
    char* kept[KEPT];
    int count = 0;
    bool options_ended = false;
    bool help = false;
    bool version = false;

    // False after telling of an unknown option.
    bool take(char* arg, command* cmd) {
        // Only the first "--" is dropped; a later one is kept as an argument. After it a FILE
        // whose name begins with - can be given.
        if (!options_ended && same(arg, "--")) {
            options_ended = true;
            return true;
        }
        if (options_ended || !looks_like_option(arg)) {
            if (count < KEPT) {
                kept[count] = arg;
            }
            // Counted even when not kept, so that an excess of arguments still fails the check
            // against most.
            ++count;
            return true;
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
            // Of --quiet and --progress the last one given wins. An option added to the table
            // without a branch above would end up here as PROGRESS_LINES.
            cmd->progress = same(option->long_name, "--quiet") ? PROGRESS_QUIET : PROGRESS_LINES;
        }
        return true;
    }
};

const command_form* find_form(const char* name) {
    for (const command_form& f : forms) {
        if (same(name, f.name)) {
            return &f;
        }
    }
    return nullptr;
}

// The command's own arguments, as many as it takes.
bool take_arguments(char** args, int count, command* cmd) {
    switch (cmd->kind) {
        case COMMAND_READ:
            // The && stops at the first bad number, so one mistake gives one message.
            return number_argument(args[0], &cmd->offset) && number_argument(args[1], &cmd->length);
        case COMMAND_WRITE:
            // FILE is the optional argument, so args[1] may be read only when count is 2. file
            // stays nullptr for standard input.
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

}  // namespace

bool print_usage(int fd) {
    bool written = message(fd).text("usage: rdclient [OPTION...] COMMAND [ARGUMENT...]\n").write();
    for (const command_form& form : forms) {
        // write() stands before the && so that the remaining lines are still tried after a
        // failure, while one failure is enough to make the result false.
        written = message(fd).text(form.usage).write() && written;
    }
    written = message(fd).text("options:\n").write() && written;
    for (const option_form& option : options) {
        written = message(fd).text(option.usage).write() && written;
    }
    return message(fd).text(number_rules).write() && written;
}

// ITRON_VERSION has to be a string literal, as it is joined to its neighbours when compiled.
bool print_version(int fd) { return message(fd).text("rdclient " ITRON_VERSION "\n").write(); }

bool parse_command(int argc, char** argv, command* cmd) {
    *cmd = command{COMMAND_HELP, 0, 0, nullptr, PROGRESS_AUTO};
    scan given;
    // Every argument is scanned before any is acted on, so an unknown option is refused even
    // beside --help.
    for (int i = 1; i < argc; ++i) {
        if (!given.take(argv[i], cmd)) {
            return false;
        }
    }
    // Ahead of the checks on the command, so "rdclient --help" needs none and a wrong one beside
    // it is not complained of. With both options given, help wins.
    if (given.help || given.version) {
        cmd->kind = given.help ? COMMAND_HELP : COMMAND_VERSION;
        return true;
    }
    if (given.count == 0) {
        return mistake("no command given", "");
    }
    const command_form* form = find_form(given.kept[0]);
    if (form == nullptr) {
        return mistake("unknown command: ", given.kept[0]);
    }
    // kept[0] is the command's name and does not count: "read 0" has a count of 1, below the least
    // of 2, and is refused.
    int count = given.count - 1;
    if (count < form->least || count > form->most) {
        return mistake("wrong number of arguments for ", form->name);
    }
    cmd->kind = form->kind;
    return take_arguments(given.kept + 1, count, cmd);
}

}  // namespace rdclient

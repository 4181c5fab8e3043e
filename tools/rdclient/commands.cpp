/*
 * Carries out a parsed command and turns its outcome into an exit status. run_command() answers
 * help and version without the driver; for the others it opens the input, connects, and leaves the
 * work to serve(), which opens the disk, makes the transfer, reports it and closes the disk. Data
 * goes to standard output and messages to standard error, so that dumped bytes are not mixed with
 * text. What was acquired is given up in reverse order: disk, connection, input file.
 */
#include "rdclient/commands.h"

#include "libc/errno.h"
#include "libc/lowlib.h"
#include "ramdisk_client/ramdisk_client.h"
#include "ramdisk_client/status_text.h"
#include "rdclient/message.h"
#include "rdclient/platform_facts.h"
#include "rdclient/transfer.h"

namespace rdclient {
namespace {

using ramdisk_client::client_result;
using ramdisk_client::DRIVER_NAME;
using ramdisk_client::status_text;
using ramdisk_client::STATUS_TEXT_MAX;
using ramdisk_client::succeeded;
using ramdisk_client::TRANSFER_CLIENT_FAILED;
using ramdisk_client::TRANSFER_CUT;
using ramdisk_client::TRANSFER_INPUT_FAILED;
using ramdisk_client::TRANSFER_OK;
using ramdisk_client::TRANSFER_OUTPUT_FAILED;

constexpr int STDIN_FD = 0;

// Does nothing for a success, so it can be called with a result that was not looked at.
void report_client(const client_result& failure) {
    if (succeeded(failure)) {
        return;
    }
    char text[STATUS_TEXT_MAX];
    status_text(failure, DRIVER_NAME, text);
    message(STDERR_FD).text("rdclient: ").text(text).text("\n").write();
}

void report_output_failed(int error) {
    message(STDERR_FD)
        .text("rdclient: cannot write to standard output: ")
        .error(error)
        .text("\n")
        .write();
}

// Reports what went wrong, if anything; the connection stays usable unless the client
// itself failed.
int report_transfer(const transfer_result& r, const command& cmd, W disk_size) {
    // Decides the wording of a cut below: a read has a length to compare with, a write only the
    // bytes stored so far.
    bool reading = cmd.kind == COMMAND_READ || cmd.kind == COMMAND_DUMP;
    // The cases that return from the switch leave this line unwritten: there is nothing to say, or
    // another function has said it.
    message line(STDERR_FD);
    line.text("rdclient: ");
    switch (r.status) {
        case TRANSFER_OK:
            return EXIT_OK;
        case TRANSFER_CLIENT_FAILED:
            report_client(r.client);
            return EXIT_FAILED;
        case TRANSFER_CUT:
            // Where no request could go (at 2147483647) the disk ended before.
            line.text(reading ? "read" : "write").text(" cut at the end of the disk (offset ");
            // The smaller of the two: with a disk of 4194304 bytes and an end_offset of
            // 2147483647, it prints 4194304.
            line.number(r.end_offset < disk_size ? r.end_offset : disk_size).text("): ");
            line.number(r.moved);
            if (reading) {
                // For a dump, serve() has put the disk's size into cmd.length, so the total is
                // right there too.
                line.text(" of ").number(cmd.length).text(" bytes read\n");
            } else {
                line.text(" bytes stored from offset ").number(cmd.offset);
                line.text(", the rest of the input not\n");
            }
            break;
        case TRANSFER_INPUT_FAILED:
            line.text("cannot read the input after ").number(r.moved).text(" bytes: ");
            line.error(r.code).text("\n");
            break;
        case TRANSFER_OUTPUT_FAILED:
            report_output_failed(r.code);
            return EXIT_FAILED;
    }
    line.write();
    return EXIT_FAILED;
}

// Open, the command's own requests, close.
int serve(connection* c, command cmd, int in_fd) {
    W disk_size = 0;
    client_result status = open_disk(c, &disk_size);
    if (!succeeded(status)) {
        report_client(status);
        return EXIT_FAILED;
    }
    // A size command that succeeds leaves r as it is here, so the status of an empty result has to
    // read as TRANSFER_OK.
    transfer_result r = {};
    switch (cmd.kind) {
        case COMMAND_SIZE:
            if (!message(STDOUT_FD).number(disk_size).text("\n").write()) {
                r.status = TRANSFER_OUTPUT_FAILED;
                // Taken right after the failed write, before another call can change errno.
                r.code = libc::errno;
            }
            break;
        case COMMAND_DUMP:
            // A dump is a read of the whole disk, whose size is known only now that it is open.
            // cmd is a copy, so the caller's command does not change.
            cmd.offset = 0;
            cmd.length = disk_size;
            [[fallthrough]];
        case COMMAND_READ: {
            progress p = progress_for(cmd.progress, STDERR_FD, cmd.length);
            r = read_to_fd(c, disk_size, cmd.offset, cmd.length, STDOUT_FD, p);
            // Before report_transfer(), so that the progress display is finished when a message
            // goes to the same descriptor.
            end_progress(p, r.moved);
            break;
        }
        case COMMAND_WRITE:
        case COMMAND_LOAD: {
            progress p = progress_for(cmd.progress, STDERR_FD, bytes_left_in_file(in_fd));
            r = write_from_fd(c, disk_size, cmd.offset, in_fd, p);
            end_progress(p, r.moved);
            break;
        }
        // run_command() has dealt with these two and does not pass them on.
        case COMMAND_HELP:
        case COMMAND_VERSION:
            break;
    }
    int exit_status = report_transfer(r, cmd, disk_size);
    if (r.status == TRANSFER_CLIENT_FAILED) {
        return exit_status;  // the exchange broke down; a close would fare no better
    }
    // Also after a cut or a failed input or output, since the driver still answers then. A close
    // that fails turns even a good transfer into EXIT_FAILED.
    status = close_disk(c);
    if (!succeeded(status)) {
        report_client(status);
        return EXIT_FAILED;
    }
    return exit_status;
}

}  // namespace

int run_command(const command& cmd) {
    if (cmd.kind == COMMAND_HELP || cmd.kind == COMMAND_VERSION) {
        bool written = cmd.kind == COMMAND_HELP ? print_usage(STDOUT_FD) : print_version(STDOUT_FD);
        if (!written) {
            report_output_failed(libc::errno);
            return EXIT_FAILED;
        }
        return EXIT_OK;
    }
    // The input first: a name mistyped needs no driver.
    int in_fd = STDIN_FD;
    if (cmd.file != nullptr) {
        in_fd = libc::open(cmd.file, 0);
        if (in_fd < 0) {
            message(STDERR_FD)
                .text("rdclient: cannot open ")
                .text(cmd.file)
                .text(": ")
                .error(libc::errno)
                .text("\n")
                .write();
            return EXIT_FAILED;
        }
    }
    connection c;
    client_result status = connect(&c, DRIVER_NAME);
    int exit_status = EXIT_FAILED;
    // A failed connect() leaves no reply port behind, so disconnect() is needed only in the other
    // branch.
    if (!succeeded(status)) {
        report_client(status);
    } else {
        exit_status = serve(&c, cmd, in_fd);
        disconnect(&c);
    }
    // Closes only what was opened here; standard input is left alone.
    if (cmd.file != nullptr) {
        libc::close(in_fd);
    }
    return exit_status;
}

}  // namespace rdclient

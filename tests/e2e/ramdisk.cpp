/*
 * Drives the RAM disk for the tests in two ways: by running whole programs, and by exchanging text
 * command lines with a client task. For the second way, a Request is laid out as a device_request,
 * turned into hex inside a "snd" line, and the task's answer line is parsed back into a number or
 * a Reply. The reply port made when a RawClient is constructed goes into each request and is the
 * port its receives name. An answer that cannot be parsed is thrown as support::Failure, while a
 * kernel error code is returned for the test to check.
 */
#include "ramdisk.h"

#include <cstring>
#include <random>
#include <sstream>

#include "host_kernel/protocol.h"
#include "rd_driver/rd_driver.h"

namespace e2e {
namespace {

constexpr W HEADER_SIZE = __builtin_offsetof(rd::device_request, body.data);

// A lone "-" stands for no bytes, so the field is present in the line even when there is no data.
std::string unhex(const std::string& hex) {
    std::string bytes;
    if (hex == "-") {
        return bytes;
    }
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string send_command(ID driver, ID reply_port, const Request& request) {
    rd::device_request message = {};
    message.reply_port = reply_port;
    message.command = request.command;
    message.body.handle = request.handle;
    message.body.offset = request.offset;
    message.body.length = request.length;
    if (request.data.size() > sizeof message.body.data) {
        throw support::Failure("a request holds at most 1024 data bytes");
    }
    std::memcpy(message.body.data, request.data.data(), request.data.size());
    // An explicit size cuts the message without touching its length field: 28 + 40 with 100 data
    // bytes sends 68 bytes, of which 40 are data, while length still says 100.
    W size = request.size >= 0 ? request.size : HEADER_SIZE + static_cast<W>(request.data.size());
    std::string bytes(reinterpret_cast<const char*>(&message), static_cast<std::size_t>(size));
    return "snd " + std::to_string(driver) + " " + std::to_string(size) + " " + support::hex(bytes);
}

// "result size hex" of the test task's receive.
Reply parse_reply(const std::string& line) {
    std::istringstream in(line);
    // Zeroed first, so whatever a short or absent message does not fill reads as 0.
    Reply r = {};
    std::string hex;
    if (!(in >> r.result >> r.size >> hex)) {
        throw support::Failure("no reply: \"" + line + "\"");
    }
    std::string bytes = unhex(hex);
    std::memcpy(&r.reply, bytes.data(), std::min(bytes.size(), sizeof r.reply));
    return r;
}

W parse_result(const std::string& line) {
    try {
        return std::stoi(line);
    } catch (const std::exception&) {
        throw support::Failure("no result: \"" + line + "\"");
    }
}

}  // namespace

Driver::Driver(const support::KernelDir& kernel, const std::vector<std::string>& args)
    : process_([&] {
          support::Launch launch;
          launch.argv = {RD_DRIVER_PROGRAM};
          launch.env = kernel.env();
          launch.argv.insert(launch.argv.end(), args.begin(), args.end());
          return launch;
      }()) {
    // Blocks until the port line is printed, so a constructed Driver already has its receive port.
    port_ = std::stoi(process_.wait_for_err_line("  receive port is "));
}

support::Result rdclient(const support::KernelDir& kernel, const std::vector<std::string>& args,
                         const std::string& input) {
    support::Launch launch;
    launch.argv = {RDCLIENT_PROGRAM};
    launch.env = kernel.env();
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.input = input;
    return support::run(launch);
}

RawClient::RawClient(const support::KernelDir& kernel)
    : task_(std::make_unique<support::TaskProcess>(kernel)) {
    if (!task_->greeting().starts_with("task ")) {
        throw support::Failure("the client task did not connect: " + task_->greeting());
    }
    reply_port_ = parse_result(task_->call("get_port " + std::to_string(rd::RD_REPLY_SIZE) + " " +
                                           std::to_string(rd::RD_REPLY_SIZE)));
    if (reply_port_ <= 0) {
        throw support::Failure("the client task has no reply port");
    }
}

ID RawClient::find_driver() {
    std::istringstream in(task_->call(std::string("find ") + rd::RD_PORT_NAME));
    W result = -1;
    ID port = 0;
    in >> result >> port;
    // A refusal comes back negated, so result 1 gives -1 and callers need only test for a port
    // above 0.
    return result == host_kernel::PM_OK ? port : -result;
}

W RawClient::send(ID driver, const Request& request) {
    return parse_result(task_->call(send_command(driver, reply_port_, request)));
}

Reply RawClient::receive(int timeout_ms) {
    std::string capacity = std::to_string(rd::RD_REPLY_SIZE);
    std::string port = std::to_string(reply_port_);
    // Only a negative time-out takes the untimed receive; 0 goes to trcv, as a poll.
    if (timeout_ms < 0) {
        return parse_reply(task_->call("rcv " + port + " " + capacity));
    }
    return parse_reply(
        task_->call("trcv " + port + " " + capacity + " " + std::to_string(timeout_ms)));
}

// Each queued command leaves one answer line, to be taken in queue order: send_result for this
// one, received for queue_receive.
void RawClient::queue_send(ID driver, const Request& request) {
    task_->send(send_command(driver, reply_port_, request));
}

void RawClient::queue_receive() {
    task_->send("rcv " + std::to_string(reply_port_) + " " + std::to_string(rd::RD_REPLY_SIZE));
}

W RawClient::send_result() { return parse_result(task_->receive()); }

Reply RawClient::received() { return parse_reply(task_->receive()); }

std::string pattern(std::size_t size, unsigned seed) {
    // The standard fixes this generator's sequence, so a seed gives the same bytes on every run,
    // and a shorter pattern is the start of a longer one.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

}  // namespace e2e

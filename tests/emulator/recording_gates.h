// Gate backends for a machine in the test process: every call recorded with its words
// and the bytes they point to; write answers its length, dbg_puts a chosen result, brk
// maps the data area in this process as the Linux layer does, and each lowlib call
// leaves a chosen value in the error word. _exit returns, and the machine stops.
#pragma once

#include <string>
#include <vector>

#include "machine/machine.h"

namespace emulator_test {

struct GateCall {
    bool kernel;
    int number;
    std::vector<int> words;
    std::string text;  // write: the bytes; dbg_puts: the string
};

class RecordingGates {
  public:
    RecordingGates();   // one at a time
    ~RecordingGates();  // unmaps the data area
    RecordingGates(const RecordingGates&) = delete;
    RecordingGates& operator=(const RecordingGates&) = delete;

    emulator::Gates gates() const;

    int kernel_result = 0;
    int error_word = 0;

    const std::vector<GateCall>& calls() const { return calls_; }
    std::string written() const;  // what all writes wrote
    std::vector<GateCall> kernel_calls() const;

  private:
    static int kernel(int number, int* args);
    static int lowlib(int number, int* args);
    int brk(unsigned end);

    std::vector<GateCall> calls_;
    unsigned data_mapped_ = 0;
};

}  // namespace emulator_test

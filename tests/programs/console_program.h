// Runs a console program from its loader entry against the fake lowlib layer.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_lowlib.h"
#include "libc/start.h"

namespace programs_test {

// Enters the program at _main with these arguments and environment; returns the status
// of the _exit that ended it.
inline int run_program(std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    try {
        _main(static_cast<int>(args.size()), argv.data(), envp.data());
    } catch (const fakes::ProgramExited& exited) {
        return exited.status;
    }
}

// The contents of a file under tests/programs/expected.
inline std::string expected_output(const std::string& name) {
    std::ifstream file(std::string(EXPECTED_OUTPUT_DIR) + "/" + name, std::ios::binary);
    if (!file) {
        ADD_FAILURE() << "no expected output " << name;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace programs_test

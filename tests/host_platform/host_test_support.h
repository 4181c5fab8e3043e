// Helpers for the tests of the Linux POSIX layer: the layer installed in the test
// process, and work in forked children.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace host_test {

// Installs the Linux layer behind the lowlib gate for each test.
class LinuxLayerTest : public ::testing::Test {
  protected:
    void SetUp() override;
};

// A forked child running body, which ends with body's result as its exit status. The
// child must not use gtest assertions. One that has not ended when the object goes is
// killed, so that a failed test leaves nothing behind.
class Child {
  public:
    explicit Child(const std::function<int()>& body);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return pid_; }
    // The wait status (with WUNTRACED: or its stop). A child that neither ends nor stops
    // within 20 seconds fails the test and is killed; the status is then -1.
    int wait(int options = 0);

  private:
    int pid_;
    bool ended_ = false;
};

// Runs body in a child as above and waits for it: the wait status.
int run_in_child(const std::function<int()>& body);

}  // namespace host_test

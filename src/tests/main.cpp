// The application tests' main. Each test starts and stops a whole application,
// whose detached timer and task threads can still be running a late call when
// the process ends; the process leaves without running static destructors
// under them, once every test has finished and its output is flushed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::fflush(nullptr);
    std::_Exit(rc);
}

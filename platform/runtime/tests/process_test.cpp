#include "platform/runtime/process.hpp"

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace {

std::string read_all(runtime::Process& p) {
    std::string out;
    for (std::string piece; !(piece = p.read_stdout(4096)).empty();) out += piece;
    return out;
}

TEST(Process, ArgumentsDirectoryAndEnvironmentPassUnchanged) {
    runtime::ProcessOptions options{.program = "sh",
                                    .args = {"-c", "printf '%s|%s|%s' \"$1\" \"$PWD\" \"$PV_X\"", "x", "a b;$(no)"},
                                    .work_dir = "/tmp",
                                    .env = {{"PV_X", "added"}}};
    runtime::Process p = runtime::Process::spawn(options);
    EXPECT_EQ(read_all(p), "a b;$(no)|/tmp|added");
    EXPECT_EQ(WEXITSTATUS(p.wait()), 0);
}

TEST(Process, StandardInputReachesTheChild) {
    runtime::Process p = runtime::Process::spawn({.program = "cat"});
    p.write_all("line\n");
    p.close_stdin();
    EXPECT_EQ(read_all(p), "line\n");
}

TEST(Process, MissingProgramGivesTheSystemReason) {
    try {
        runtime::Process::spawn({.program = "pv-no-such-program-here"});
        FAIL();
    } catch (const base::Error& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
}

TEST(Process, KillEndsTheChildAndWaitRepeats) {
    runtime::Process p = runtime::Process::spawn({.program = "sleep", .args = {"30"}});
    p.kill();
    const int status = p.wait();
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(p.wait(), status);
    EXPECT_THROW(p.write_all(std::string(1 << 20, 'x')), base::Error);
}

}  // namespace

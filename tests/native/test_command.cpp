#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "netutil/command.h"

using namespace brenlo;

namespace {

std::set<std::string> openDescriptors() {
    std::set<std::string> names;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) names.insert(entry->d_name);
    // The directory's own descriptor is in the list; it is the same number on
    // both sides of a comparison as long as nothing else leaked.
    closedir(dir);
    return names;
}

// True when this process has no child left, running or zombie.
bool noChildLeft() {
    int status = 0;
    return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Every run must leave no child and no descriptor behind; SIGALRM ends the
// whole test program should a run hang.
class RunCommand : public ::testing::Test {
protected:
    void SetUp() override {
        alarm(60);
        before_ = openDescriptors();
        ASSERT_TRUE(noChildLeft());
    }
    void TearDown() override {
        EXPECT_TRUE(noChildLeft());
        EXPECT_EQ(openDescriptors(), before_);
        alarm(0);
    }

private:
    std::set<std::string> before_;
};

std::vector<std::string> shell(const std::string& script) { return {"sh", "-c", script}; }

struct OutputCase {
    const char* what;
    std::vector<std::string> command;
    std::string expected;
};

TEST_F(RunCommand, ReturnsTheWholeStandardOutput) {
    std::string numbers;
    for (int i = 1; i <= 20000; ++i) numbers += std::to_string(i) + "\n";
    const OutputCase cases[] = {
        {"prints nothing", {"true"}, ""},
        {"missing program", {"brenlo-no-such-program", "x"}, ""},
        {"not executable", {"/etc/passwd"}, ""},
        {"a directory", {"/tmp"}, ""},
        {"no final line feed", shell("printf abc"), "abc"},
        {"failure status keeps output", shell("printf out; exit 3"), "out"},
        {"killed keeps output", shell("printf out; kill -9 $$"), "out"},
        {"standard error not captured", shell("printf out; printf err >&2"), "out"},
        {"longer than the buffer", {"seq", "1", "20000"}, numbers},
        {"bytes as they are", shell("printf 'a\\000b\\r\\n\\377'"), std::string("a\0b\r\n\xff", 6)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runCommand(c.command), c.expected) << c.what;
    }
}

TEST_F(RunCommand, PassesEachArgumentAsOneUnchangedWord) {
    const std::vector<std::string> words = {
        "two words", "'single'", "\"double\"", "a;b", "$HOME", "`id`", "*", "", "tab\there", "new\nline",
    };
    std::vector<std::string> command = shell("printf '%s\\0' \"$@\"");
    command.push_back("sh");
    command.insert(command.end(), words.begin(), words.end());
    std::string expected;
    for (const auto& word : words) expected += word + std::string(1, '\0');
    EXPECT_EQ(runCommand(command), expected);
}

TEST_F(RunCommand, InheritsTheEnvironment) {
    ASSERT_EQ(setenv("BRENLO_PROBE", "seen", 1), 0);
    EXPECT_EQ(runCommand(shell("printf %s \"$BRENLO_PROBE\"")), "seen");
    unsetenv("BRENLO_PROBE");
}

TEST_F(RunCommand, FailsWhenNoPipeCanBeMade) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    std::exception_ptr failure;
    try {
        runCommand({"true"});
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // The error is looked at only now: UBSan's check of its type needs a
    // descriptor of its own, and would report a false fault without one.
    ASSERT_TRUE(failure);
    std::string message;
    try {
        std::rethrow_exception(failure);
    } catch (const std::runtime_error& error) {
        message = error.what();
    }
    EXPECT_EQ(message, "popen() failed!");
}

TEST_F(RunCommand, KillsAndReapsACommandThatOutlivesItsLimit) {
    const std::vector<std::vector<std::string>> commands = {
        {"sleep", "100"},
        shell("printf partial; exec sleep 100"),
        // closes its output but never ends, as a program stuck at exit does
        shell("exec sleep 100 >&-"),
        // ends, but leaves its output open in a child of its own
        shell("sleep 1 </dev/null 2>/dev/null & printf x"),
    };
    for (const auto& command : commands) {
        std::string expected = "command timed out:";
        for (const auto& word : command) expected += " " + word;
        std::string message;
        try {
            runCommand(command, std::chrono::milliseconds(300));
        } catch (const std::runtime_error& error) {
            message = error.what();
        }
        EXPECT_EQ(message, expected);
        EXPECT_TRUE(noChildLeft()) << expected;
    }
}

TEST_F(RunCommand, ACommandWithinItsLimitIsWaitedFor) {
    EXPECT_EQ(runCommand(shell("sleep 0.2; printf late"), std::chrono::milliseconds(5000)), "late");
}

TEST_F(RunCommand, RefusesAnEmptyCommand) {
    EXPECT_THROW(runCommand(std::vector<std::string>{}), std::runtime_error);
}

// A reader that fails part-way (as appending does without memory) must still
// close the pipe and reap the child, even one that would write forever.
// Python ignores SIGPIPE, so the child inherits that too: it then sees EPIPE.
class FailingReader : public RunCommand, public ::testing::WithParamInterface<bool> {};

TEST_P(FailingReader, ClosesThePipeAndWaitsForTheChild) {
    bool ignorePipeSignal = GetParam();
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = ignorePipeSignal ? SIG_IGN : SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);

    const std::vector<std::vector<std::string>> commands = {
        {"yes", "endless"},
        shell("printf start; sleep 0.2; printf more"),
    };
    for (const auto& command : commands) {
        int pieces = 0;
        auto consume = [&pieces](std::string_view) {
            if (++pieces == 1) throw std::length_error("reader failed");
        };
        EXPECT_THROW(runCommand(command, consume), std::length_error) << command[0];
        EXPECT_TRUE(noChildLeft()) << command[0];
    }
    sigaction(SIGPIPE, &saved, nullptr);
}

INSTANTIATE_TEST_SUITE_P(PipeSignal, FailingReader, ::testing::Values(false, true));

TEST_F(RunCommand, AFailingReaderDoesNotWaitForeverForAChildThatNeverEnds) {
    auto consume = [](std::string_view) { throw std::length_error("reader failed"); };
    EXPECT_THROW(runCommand(shell("printf start; exec sleep 100"), consume, std::chrono::milliseconds(300)),
                 std::length_error);
}

}  // namespace

#include "netutil/command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/descriptor.h"
#include "common/fork.h"

extern char** environ;

namespace brenlo {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void failToStart() { throw std::runtime_error("popen() failed!"); }

// Held while a pipe end meant for a child alone is open in this process
// (posix_spawn does not run the fork handlers).
std::mutex& spawnWindow() {
    return forkHeldMutex<struct SpawnWindow>();
}

std::string commandLine(const std::vector<std::string>& command) {
    std::string line;
    for (const auto& word : command) line += (line.empty() ? "" : " ") + word;
    return line;
}

// Milliseconds left until `deadline`, rounded up, never negative.
int millisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
}

// A program started with its standard output going into a pipe that we read,
// until a deadline. Destruction closes our end of the pipe first, so that a
// child still writing gets EPIPE instead of blocking forever, and then waits
// for the child, killing it once the deadline has passed.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& command, Clock::time_point deadline) : deadline_(deadline) {
        if (command.empty()) failToStart();

        std::vector<std::string> words(command);
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);

        // From the pipe's making until our copy of its writing end is closed,
        // a fork on another thread would copy that end into its child, and
        // reading would meet the end only once that child exits: the fork
        // waits for this window to close instead.
        std::lock_guard<std::mutex> window(spawnWindow());
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) failToStart();
        output_ = Descriptor(ends[0]);
        Descriptor input(ends[1]);

        // dup2 clears close-on-exec on the child's standard output; every
        // other copy of the pipe closes on exec. Nothing between init and
        // destroy throws.
        posix_spawn_file_actions_t actions;
        if (posix_spawn_file_actions_init(&actions) != 0) failToStart();
        int result = posix_spawn_file_actions_adddup2(&actions, input.get(), STDOUT_FILENO);
        if (result == 0) result = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // Reading meets the end once the child has closed its own copy.
        input.close();

        if (result != 0) {
            pid_ = -1;
            // The child could not be made at all. Any other error means the
            // program could not be run: the child has already been reaped and
            // the pipe reads as empty.
            if (result == EAGAIN || result == ENOMEM) failToStart();
        }
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    ~ChildProcess() {
        output_.close();
        if (!awaitExit()) kill();
    }

    // Hands the output to `consume` piece by piece until its end; false when
    // the deadline came first.
    bool read(const std::function<void(std::string_view)>& consume) {
        char buffer[128];
        pollfd entry{output_.get(), POLLIN, 0};
        for (;;) {
            int ready = ::poll(&entry, 1, millisecondsUntil(deadline_));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return false;
            ssize_t count = ::read(output_.get(), buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return true;
            consume(std::string_view(buffer, static_cast<size_t>(count)));
        }
    }

    // Waits for the child to end; false when the deadline came first. A
    // child may close its output long before it ends, or never end at all.
    bool awaitExit() {
        if (pid_ <= 0) return true;
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            pid_t result = ::waitpid(pid_, nullptr, WNOHANG);
            if (result < 0 && errno == EINTR) continue;
            if (result != 0) {  // ended, or reaped by someone else
                pid_ = -1;
                return true;
            }
            if (Clock::now() >= deadline_) return false;
            std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(millisecondsUntil(deadline_))));
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    }

    // Ends the child at once and reaps it; SIGKILL cannot be held off.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    Descriptor output_;
    pid_t pid_ = -1;
    Clock::time_point deadline_;
};

}  // namespace

void runCommand(const std::vector<std::string>& command, const std::function<void(std::string_view)>& consume,
                std::chrono::milliseconds limit) {
    ChildProcess child(command, Clock::now() + limit);
    if (child.read(consume) && child.awaitExit()) return;
    child.kill();
    throw std::runtime_error("command timed out: " + commandLine(command));
}

std::string runCommand(const std::vector<std::string>& command, std::chrono::milliseconds limit) {
    std::string output;
    runCommand(command, [&output](std::string_view piece) { output.append(piece); }, limit);
    return output;
}

}  // namespace brenlo

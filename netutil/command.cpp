#include "command.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "descriptor.h"

extern char** environ;

namespace brenlo {
namespace {

[[noreturn]] void failToStart() { throw std::runtime_error("popen() failed!"); }

// A program started with its standard output going into a pipe that we read.
// Destruction closes our end of the pipe first, so that a child still writing
// gets EPIPE instead of blocking forever, and then waits for the child.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& command) {
        if (command.empty()) failToStart();

        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) failToStart();
        output_ = Descriptor(ends[0]);
        // Our copy of the writing end closes as the constructor ends, so that
        // reading meets the end once the child has closed its own.
        Descriptor input(ends[1]);

        std::vector<std::string> words(command);
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);

        // dup2 clears close-on-exec on the child's standard output; every
        // other copy of the pipe closes on exec. Nothing between init and
        // destroy throws.
        posix_spawn_file_actions_t actions;
        if (posix_spawn_file_actions_init(&actions) != 0) failToStart();
        int result = posix_spawn_file_actions_adddup2(&actions, input.get(), STDOUT_FILENO);
        if (result == 0) result = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);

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
        if (pid_ <= 0) return;
        // No time limit: the child has lost its reader and ends by itself.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    int output() const { return output_.get(); }

private:
    Descriptor output_;
    pid_t pid_ = -1;
};

}  // namespace

void runCommand(const std::vector<std::string>& command,
                const std::function<void(std::string_view)>& consume) {
    ChildProcess child(command);
    char buffer[128];
    for (;;) {
        // Bounded only by the child: it ends or closes its output.
        ssize_t count = ::read(child.output(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        consume(std::string_view(buffer, static_cast<size_t>(count)));
    }
}

std::string runCommand(const std::vector<std::string>& command) {
    std::string output;
    runCommand(command, [&output](std::string_view piece) { output.append(piece); });
    return output;
}

}  // namespace brenlo

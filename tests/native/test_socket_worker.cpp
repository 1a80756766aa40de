/*
 * Tests SocketWorker through an Owner fixture that plays the part of a Server or Listener. Each
 * start opens one datagram socket, and Owner counts these opens. Each pass records the socket it
 * served, and every error report is logged together with whether that socket was already closed
 * when the report arrived. The tests check that only one worker runs at a time and that it can be
 * restarted after stop. They also check that reports made while winding down arrive after the
 * close, that a failed set-up's socket lives until the next start or the end, and how stop behaves
 * when called from a pass, during reports and at destruction.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/socket.h"
#include "net/socket_worker.h"
#include "net/system_error.h"
#include "tests/native/eventually.h"

using namespace brenlo;
using namespace std::chrono_literals;

namespace {

// F_GETFD fails with EBADF only when nothing is open under that number, so true means the
// descriptor is closed.
bool isClosed(int descriptor) {
    return fcntl(descriptor, F_GETFD) < 0 && errno == EBADF;
}

// The count includes the descriptor the directory iteration itself holds, so the tests only
// compare counts taken the same way.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// What a Server or a Listener gives its SocketWorker. Each report is kept with
// whether the worker's socket was closed when it came.
struct Owner {
    Owner() {
        // served stays -1 until the first pass, so a report that comes before any pass is logged
        // as not closed.
        errorCallback.set([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            delivered.emplace_back(text, served >= 0 && isClosed(served));
        });
    }

    std::vector<std::pair<std::string, bool>> received() {
        std::lock_guard<std::mutex> lock(mutex);
        return delivered;
    }

    // set_up defaults to doing nothing; the open lambda counts each socket the worker asks for, so
    // tests can tell whether a start opened anything.
    void start(SocketWorker::Pass pass, const SocketWorker::SetUp& set_up = [](int) {}) {
        worker.start(
            [this] {
                ++opened;
                return openSocket(SOCK_DGRAM, 0, "test socket create exception");
            },
            set_up,
            [this, pass = std::move(pass)](int socket, WorkerReports& reports) {
                // The socket is recorded before the pass runs, so both the report callback and the
                // tests check the socket of the latest pass.
                served = socket;
                pass(socket, reports);
            });
    }

    std::mutex mutex;
    // Each report, and whether the served socket was closed when it came.
    std::vector<std::pair<std::string, bool>> delivered;
    std::atomic<int> opened{0};
    std::atomic<int> served{-1};

    std::atomic<bool> running{false};
    Callback<TextCallback> errorCallback;
    // Declared last, so it is built after and destroyed before the fields its callbacks use.
    SocketWorker worker{running, "Listener exception: ", errorCallback};
};

class SocketWorkerTest : public ::testing::Test {
protected:
    // SIGALRM's default action ends the process, so a stuck stop or start cannot block the suite
    // forever.
    void SetUp() override { alarm(60); }  // a hang ends the test program
    void TearDown() override { alarm(0); }
};

TEST_F(SocketWorkerTest, StartsOneWorkerAtATimeAndAgainAfterStop) {
    Owner owner;
    std::atomic<int> passes{0};
    auto idle = [&passes](int socket, WorkerReports&) {
        ++passes;
        waitIdle(socket);
    };
    owner.start(idle);
    // A start while the worker runs opens no second socket, so opened stays 1.
    owner.start(idle);  // the worker runs: nothing is opened
    EXPECT_EQ(owner.opened, 1);
    EXPECT_TRUE(owner.running);
    ASSERT_TRUE(eventually([&] { return passes > 0; }));

    // By the time stop returns, running is false and the served socket is already closed.
    owner.worker.stop("test socket close time out error");
    EXPECT_FALSE(owner.running);
    EXPECT_TRUE(isClosed(owner.served));

    passes = 0;
    owner.start(idle);
    EXPECT_EQ(owner.opened, 2);
    EXPECT_TRUE(eventually([&] { return passes > 0; }));
    owner.worker.stop("test socket close time out error");
    // Neither stop produced a report, because idle passes throw nothing.
    EXPECT_EQ(owner.received(), (std::vector<std::pair<std::string, bool>>{}));
}

TEST_F(SocketWorkerTest, ReportsMadeWhileWindingDownComeAfterTheClose) {
    Owner owner;
    std::atomic<int> passes{0};
    std::atomic<bool> in_last_pass{false};
    owner.start([&](int, WorkerReports&) {
        // The first pass throws while running; the worker then goes on to a second pass, so a
        // thrown pass reports without ending the worker.
        if (passes++ == 0) throw std::runtime_error("while running");
        in_last_pass = true;
        while (owner.running) std::this_thread::sleep_for(1ms);
        throw std::runtime_error("winding down");
    });
    ASSERT_TRUE(eventually([&] { return in_last_pass.load(); }));
    ASSERT_EQ(owner.received().size(), 1u);

    owner.worker.stop("test socket close time out error");
    ASSERT_TRUE(eventually([&] { return owner.received().size() == 2; }));
    // The wind-down report is flagged true: it was delivered only after the socket was closed.
    EXPECT_EQ(owner.received(), (std::vector<std::pair<std::string, bool>>{
                                    {"Listener exception: while running", false},
                                    {"Listener exception: winding down", true},
                                }));
}

TEST_F(SocketWorkerTest, AFailedSetUpLeavesItsSocketUntilTheNextStartOrTheEnd) {
    std::size_t before = openDescriptors();
    {
        Owner owner;
        // Each failed start throws out of start() and leaves the worker idle, with one socket
        // still open.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                owner.start([](int, WorkerReports&) {}, [](int) { throwSystemError("test bind exception", EADDRINUSE); });
                FAIL() << "the set-up failure did not leave start()";
            } catch (const std::runtime_error& error) {
                // The message is the given text, " : ", then strerror of the code.
                EXPECT_EQ(error.what(), "test bind exception : " + std::string(strerror(EADDRINUSE)));
            }
            EXPECT_FALSE(owner.running);
            EXPECT_EQ(owner.worker.state(), WorkerState::idle);
            // the second start closed what the first one left
            EXPECT_EQ(openDescriptors(), before + 1);
        }
        EXPECT_EQ(owner.opened, 2);
    }
    // Destroying the owner closes the socket the last failed set-up left.
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(SocketWorkerTest, StopWithoutAWorkerReturnsAtOnce) {
    Owner owner;
    owner.worker.stop("test socket close time out error");  // never started
    EXPECT_THROW(owner.start([](int, WorkerReports&) {}, [](int) { throwSystemError("test bind exception", EADDRINUSE); }),
                 std::runtime_error);
    owner.worker.stop("test socket close time out error");  // after a failed start
    EXPECT_FALSE(owner.running);
}

TEST_F(SocketWorkerTest, StopFromInsideAPassReturnsAndTheWorkerEndsAfterIt) {
    Owner owner;
    std::atomic<int> stops_returned{0};
    owner.start([&](int, WorkerReports&) {
        // Called on the worker's own thread, stop must not wait for that thread; it returns, and
        // the worker ends after this pass.
        owner.worker.stop("test socket close time out error");
        ++stops_returned;
    });
    ASSERT_TRUE(eventually([&] { return owner.worker.state() == WorkerState::idle; }));
    EXPECT_EQ(stops_returned, 1);
    EXPECT_FALSE(owner.running);
    EXPECT_TRUE(isClosed(owner.served));
}

// stop() returns once the socket is closed, even while a held report's
// callback is still busy; the owner can start again meanwhile.
TEST_F(SocketWorkerTest, StopDoesNotWaitForTheReportsOfTheWindDown) {
    Owner owner;
    std::promise<void> release_report;
    auto report_released = release_report.get_future().share();
    std::atomic<bool> reporting{false};
    std::atomic<bool> reported{false};
    owner.errorCallback.set([&](const std::string&) {
        reporting = true;
        // The callback blocks for up to 10 s, so stop returning while it still blocks shows that
        // stop does not wait for wind-down reports.
        report_released.wait_for(10s);
        reported = true;
    });
    std::atomic<bool> in_pass{false};
    owner.start([&](int, WorkerReports&) {
        in_pass = true;
        while (owner.running) std::this_thread::sleep_for(1ms);
        throw std::runtime_error("winding down");
    });
    ASSERT_TRUE(eventually([&] { return in_pass.load(); }));
    owner.worker.stop("test socket close time out error");
    ASSERT_TRUE(eventually([&] { return reporting.load(); }));
    // A new start succeeds even while the old worker's report callback is still blocked.
    owner.start([](int socket, WorkerReports&) { waitIdle(socket); });
    EXPECT_TRUE(owner.running);
    release_report.set_value();
    EXPECT_TRUE(eventually([&] { return reported.load(); }));
    owner.worker.stop("test socket close time out error");
}

TEST_F(SocketWorkerTest, DestructionStopsTheWorkerAndWaitsForIt) {
    auto owner = std::make_unique<Owner>();
    std::atomic<bool> in_pass{false};
    owner->start([&in_pass](int, WorkerReports&) {
        in_pass = true;
        // The pass lasts 100 ms; in_pass being false after reset shows that destruction waited for
        // the pass to finish.
        std::this_thread::sleep_for(100ms);  // a slow last pass
        in_pass = false;
    });
    ASSERT_TRUE(eventually([&] { return in_pass.load(); }));
    int socket = owner->served;
    owner.reset();
    EXPECT_FALSE(in_pass);
    EXPECT_TRUE(isClosed(socket));
}

}  // namespace

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/worker.h"
#include "tests/native/eventually.h"

using namespace brenlo;
using namespace std::chrono_literals;

namespace {

// Every test gets a group of its own, as a new interpreter would.
std::shared_ptr<WorkerGroup>& testGroup() {
    static std::shared_ptr<WorkerGroup> group;
    return group;
}

class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        alarm(120);  // a hang ends the test program
        testGroup() = WorkerGroup::create();
        setWorkerHost({[] { return testGroup(); }});
    }
    void TearDown() override { alarm(0); }
    WorkerGroup& group() { return *testGroup(); }
};

// An owner as Stream, Server and Listener are: a loop flag and a slot.
struct Owner {
    std::atomic<bool> running{false};
    std::atomic<bool> forgotten{false};
    WorkerSlot slot{running, {}, [this] { forgotten = true; }};
};

// Starts and launches a worker on `owner` that runs while `running` is set,
// as the owners' workers do; returns once its thread has begun.
void runWorker(Owner& owner) {
    auto ticket = owner.slot.begin();
    ASSERT_TRUE(ticket.has_value());
    ASSERT_TRUE(ticket->launch());
    auto entered = std::make_shared<std::promise<void>>();
    auto has_entered = entered->get_future();
    std::thread([&owner, entered, ticket = std::move(*ticket)]() mutable {
        ticket.enterThread();
        entered->set_value();
        while (owner.running) std::this_thread::sleep_for(1ms);
    }).detach();
    ASSERT_EQ(has_entered.wait_for(10s), std::future_status::ready);
}

}  // namespace

TEST_F(WorkerTest, GrantsOneWorkerAtATime) {
    Owner owner;
    auto first = owner.slot.begin();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(owner.slot.active());
    EXPECT_FALSE(owner.slot.begin().has_value());  // granted, not launched yet: new
    EXPECT_FALSE(owner.running);
    ASSERT_TRUE(first->launch());
    EXPECT_TRUE(owner.running);
    EXPECT_FALSE(owner.slot.begin().has_value());  // launched and running
    first.reset();
    EXPECT_FALSE(owner.slot.active());
    EXPECT_TRUE(owner.slot.begin().has_value());
}

TEST_F(WorkerTest, StopAndWaitReturnsWhenTheWorkerEnds) {
    Owner owner;
    runWorker(owner);
    EXPECT_TRUE(owner.slot.stopAndWait(10s));
    EXPECT_FALSE(owner.running);
    EXPECT_FALSE(owner.slot.active());
    EXPECT_TRUE(owner.slot.stopAndWait(0ms));  // nothing to wait for
}

TEST_F(WorkerTest, KnowsItsWorkerThread) {
    Owner owner;
    auto ticket = owner.slot.begin();
    EXPECT_FALSE(owner.slot.onWorkerThread());
    std::atomic<int> seen{-1};
    std::thread([&owner, &seen, ticket = std::move(*ticket)]() mutable {
        ticket.enterThread();
        seen = owner.slot.onWorkerThread() ? 1 : 0;
    }).join();
    EXPECT_EQ(seen, 1);
}

TEST_F(WorkerTest, AfterEndRunsOnceTheWorkerHasEnded) {
    auto owner = std::make_unique<Owner>();
    std::atomic<bool> released{false};
    std::atomic<bool> go{false};
    auto ticket = owner->slot.begin();
    std::thread worker([&go, ticket = std::move(*ticket)]() mutable {
        ticket.enterThread();
        while (!go) std::this_thread::sleep_for(1ms);
    });
    owner->slot.afterEnd([&] {
        owner.reset();  // as the bindings release an object from its worker
        released = true;
    });
    EXPECT_FALSE(released);
    go = true;
    worker.join();
    EXPECT_TRUE(released);

    Owner idle;
    bool ran = false;
    idle.slot.afterEnd([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// A worker that winds down (its `running` cleared, or asked to stop) is
// waited for, also when its thread has not begun yet; the new worker starts
// once it has ended.
TEST_F(WorkerTest, BeginWaitsForAWorkerThatWindsDown) {
    for (bool askedToStop : {false, true}) {
        for (bool threadBegun : {false, true}) {
            Owner owner;
            auto ticket = owner.slot.begin();
            ASSERT_TRUE(ticket.has_value());
            ASSERT_TRUE(ticket->launch());
            std::promise<void> go;
            auto may_go = go.get_future();
            std::atomic<bool> ended{false};
            std::thread worker([&, ticket = std::move(*ticket)]() mutable {
                may_go.wait();
                ticket.enterThread();
                while (owner.running) std::this_thread::sleep_for(1ms);
                ended = true;
            });
            if (threadBegun) go.set_value();
            if (askedToStop) {
                owner.slot.requestStop();
            } else {
                owner.running = false;
            }
            std::thread late_start;
            if (!threadBegun) {
                late_start = std::thread([&] {
                    std::this_thread::sleep_for(20ms);
                    go.set_value();
                });
            }
            auto next = owner.slot.begin();
            EXPECT_TRUE(next.has_value()) << "asked to stop: " << askedToStop << ", begun: " << threadBegun;
            EXPECT_TRUE(ended);
            worker.join();
            if (late_start.joinable()) late_start.join();
        }
    }
}

// Two callers wait for the same worker to wind down: one starts the next
// worker, the other leaves that one alone instead of waiting for it too.
TEST_F(WorkerTest, OfTwoWaitingCallersOneStartsAndTheOtherLeavesItAlone) {
    for (int round = 0; round < 20; ++round) {
        Owner owner;
        runWorker(owner);
        std::optional<WorkerTicket> tickets[2];
        std::atomic<int> failures{0};
        std::atomic<bool> ready{false};
        auto caller = [&](int index) {
            while (!ready) std::this_thread::yield();
            try {
                if (auto granted = owner.slot.begin()) {
                    granted->launch();
                    tickets[index].emplace(std::move(*granted));
                }
            } catch (const std::runtime_error&) {
                ++failures;
            }
        };
        owner.running = false;  // the old worker winds down
        std::thread first(caller, 0), second(caller, 1);
        ready = true;
        first.join();
        second.join();
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(tickets[0].has_value() + tickets[1].has_value(), 1) << "round " << round;
        EXPECT_TRUE(owner.running);
        owner.running = false;
    }
}

// Callers that come at once while nothing runs start one worker, and none
// waits for that one as if it were winding down.
TEST_F(WorkerTest, CallersAtOnceStartOneWorkerAndWaitForNone) {
    for (int round = 0; round < 50; ++round) {
        Owner owner;
        std::atomic<int> granted{0};
        std::atomic<int> failures{0};
        std::vector<std::optional<WorkerTicket>> tickets(8);
        std::vector<std::thread> callers;
        std::atomic<bool> ready{false};
        for (int index = 0; index < 8; ++index) {
            callers.emplace_back([&, index] {
                while (!ready) std::this_thread::yield();
                try {
                    if (auto ticket = owner.slot.begin()) {
                        ++granted;
                        ticket->launch();
                        ticket->enterThread();
                        tickets[index].emplace(std::move(*ticket));
                    }
                } catch (const std::runtime_error&) {
                    ++failures;
                }
            });
        }
        ready = true;
        for (auto& caller : callers) caller.join();
        EXPECT_EQ(granted, 1) << "round " << round;
        EXPECT_EQ(failures, 0) << "round " << round;
        EXPECT_TRUE(owner.running);
    }
}

// A stop that comes between the grant and the launch is the later call: the
// launch leaves `running` cleared, and a stop waits for that worker's end.
TEST_F(WorkerTest, AStopBeforeTheLaunchWins) {
    Owner owner;
    auto ticket = owner.slot.begin();
    ASSERT_TRUE(ticket.has_value());
    owner.slot.requestStop();
    EXPECT_FALSE(ticket->launch());
    EXPECT_FALSE(owner.running);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] { stopped = owner.slot.stopAndWait(10s); });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(stopped);
    ticket.reset();
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(owner.running);
}

// stop() racing start(): stop() waits for the worker it asked to stop, not for
// the next one that another caller started meanwhile, and never runs out.
TEST_F(WorkerTest, StopRacingStartWaitsOnlyForTheWorkerItStopped) {
    for (int round = 0; round < 100; ++round) {
        Owner owner;
        runWorker(owner);
        std::atomic<bool> ready{false};
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            while (!ready) std::this_thread::yield();
            stopped = owner.slot.stopAndWait(10s);
        });
        std::thread starter([&] {
            while (!ready) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(round % 10 * 50));
            try {
                if (auto ticket = owner.slot.begin()) {
                    if (ticket->launch()) {
                        std::thread([&owner, ticket = std::move(*ticket)]() mutable {
                            ticket.enterThread();
                            while (owner.running) std::this_thread::sleep_for(1ms);
                        }).detach();
                    }
                }
            } catch (const std::runtime_error&) {
            }
        });
        ready = true;
        stopper.join();
        starter.join();
        EXPECT_TRUE(stopped) << "round " << round;
        // Whatever the order, running tells whether a worker runs.
        if (owner.running) {
            EXPECT_TRUE(owner.slot.active());
        }
        EXPECT_TRUE(owner.slot.stopAndWait(10s));
        EXPECT_FALSE(owner.slot.active());
    }
}

TEST_F(WorkerTest, BeginFromTheWorkerThatWindsDownThrows) {
    Owner owner;
    auto ticket = owner.slot.begin();
    ASSERT_TRUE(ticket->launch());
    std::atomic<int> outcome{0};
    std::thread([&owner, &outcome, ticket = std::move(*ticket)]() mutable {
        ticket.enterThread();
        owner.running = false;
        try {
            owner.slot.begin();
            outcome = 1;
        } catch (const std::runtime_error&) {
            outcome = 2;
        }
    }).join();
    EXPECT_EQ(outcome, 2);
}

TEST_F(WorkerTest, CloseStopsEveryWorkerAndRefusesNewOnes) {
    Owner a, b, c;
    runWorker(a);
    runWorker(b);
    auto granted = c.slot.begin();  // granted, not launched yet
    ASSERT_TRUE(granted.has_value());
    std::thread closer([&] { group().close(10s); });
    ASSERT_TRUE(eventually([&] { return a.slot.groupClosing(); }));
    EXPECT_FALSE(granted->launch());
    EXPECT_FALSE(c.running);
    granted.reset();
    closer.join();
    EXPECT_FALSE(a.slot.active());
    EXPECT_FALSE(b.slot.active());
    EXPECT_FALSE(a.slot.begin().has_value());
    EXPECT_FALSE(WorkerTicket::detached().has_value());
    EXPECT_FALSE(group().enterHost());
    EXPECT_FALSE(group().closedOnThisThread());
}

TEST_F(WorkerTest, TheClosingThreadIsKnown) {
    std::atomic<int> seen{-1};
    std::thread([&] {
        group().close(1s);
        seen = group().closedOnThisThread() ? 1 : 0;
    }).join();
    EXPECT_EQ(seen, 1);
    EXPECT_FALSE(group().closedOnThisThread());
}

TEST_F(WorkerTest, CloseGivesUpOnWorkersOutsideTheHostAfterItsLimit) {
    std::atomic<bool> release{false};
    std::thread stubborn([&release, ticket = WorkerTicket::detached()]() mutable {
        ASSERT_TRUE(ticket.has_value());
        while (!release) std::this_thread::sleep_for(1ms);
    });
    group().close(50ms);
    EXPECT_FALSE(group().enterHost());
    release = true;
    stubborn.join();
}

TEST_F(WorkerTest, CloseWaitsForACallIntoTheHostPastItsLimit) {
    std::atomic<bool> inside{false};
    std::atomic<bool> returned{false};
    std::thread caller([&, ticket = WorkerTicket::detached()]() mutable {
        ASSERT_TRUE(group().enterHost());
        inside = true;
        std::this_thread::sleep_for(300ms);
        returned = true;
        group().leaveHost();
    });
    while (!inside) std::this_thread::sleep_for(1ms);
    group().close(10ms);
    EXPECT_TRUE(returned);
    EXPECT_FALSE(group().enterHost());
    caller.join();
}

TEST_F(WorkerTest, CloseOfOneGroupLeavesAnotherAlone) {
    Owner other;
    runWorker(other);

    testGroup() = WorkerGroup::create();
    Owner mine;
    testGroup()->close(1s);
    EXPECT_FALSE(mine.slot.begin().has_value());
    EXPECT_TRUE(other.slot.active());
    EXPECT_TRUE(other.running);
    EXPECT_TRUE(other.slot.stopAndWait(10s));
}

TEST_F(WorkerTest, NoWorkerStartsOnceClosing) {
    // Each worker starts the next on its way out, as a stream restarted from
    // its own finish callback does; only the refusal ends the chain.
    Owner owner;
    std::atomic<int> started{0};
    std::function<void()> run = [&] {
        auto ticket = owner.slot.begin();
        if (!ticket || !ticket->launch()) return;
        ++started;
        std::thread([&, ticket = std::move(*ticket)]() mutable {
            ticket.enterThread();
            while (owner.running) std::this_thread::sleep_for(1ms);
            auto tail = ticket.sibling();
            ticket.release();
            run();
        }).detach();
    };
    run();
    group().close(10s);
    EXPECT_EQ(started, 1);
    EXPECT_FALSE(owner.slot.begin().has_value());
}

// Runs `check` in a forked child, which must exit within 10 s with status 0.
void expectInChild(const std::function<int()>& check) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);
        _exit(check());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed (status " << status << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(WorkerTest, AForkedChildForgetsTheParentsWorkers) {
    Owner owner;
    runWorker(owner);
    expectInChild([&] {
        // No worker thread here: the slot is free, nothing is waited for.
        int failures = 0;
        failures += owner.forgotten ? 0 : 1;
        failures += owner.slot.active() ? 2 : 0;
        failures += owner.running ? 4 : 0;
        testGroup()->close(10s);
        return failures;
    });
    EXPECT_FALSE(owner.forgotten);
    EXPECT_TRUE(owner.slot.active());
    EXPECT_TRUE(owner.slot.stopAndWait(10s));
}

// Starts a worker on `owner` that runs while `running` is set; false when
// none was granted and launched. For forked children, which have no test
// framework to report to.
bool startWorker(Owner& owner) {
    auto ticket = owner.slot.begin();
    if (!ticket || !ticket->launch()) return false;
    std::thread([&owner, ticket = std::move(*ticket)]() mutable {
        ticket.enterThread();
        while (owner.running) std::this_thread::sleep_for(1ms);
    }).detach();
    return true;
}

// Forks while another thread waits on the book-keeping (a stop, a start that
// waits for a winding-down worker) or is between a grant and its launch: in
// the child the slot can be started and stopped, and nothing hangs.
TEST_F(WorkerTest, AForkedChildCanStartAndStopWhateverTheParentWasDoing) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's allocator may be held by another thread at the fork";
#endif
    Owner looped;
    std::atomic<bool> done{false};
    std::thread looper([&] {
        while (!done) {
            startWorker(looped);
            looped.running = false;
            try {
                startWorker(looped);  // waits for the old worker
            } catch (const std::runtime_error&) {
            }
            looped.slot.stopAndWait(10s);
        }
    });
    for (int round = 0; round < 40; ++round) {
        expectInChild([&] {
            if (looped.running || looped.slot.active()) return 1;
            if (!startWorker(looped) || !looped.running) return 2;
            if (!looped.slot.stopAndWait(5s)) return 3;
            testGroup()->close(5s);
            return 0;
        });
    }
    done = true;
    looper.join();
    EXPECT_TRUE(looped.slot.stopAndWait(10s));
}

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

#include "common/worker.h"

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
        testGroup() = WorkerGroup::create();
        setWorkerHost({[] { return testGroup(); }});
    }
    WorkerGroup& group() { return *testGroup(); }
};

// Starts a worker on `slot` that runs until `stop` is set; returns once its
// thread has begun.
void runUntil(WorkerSlot& slot, std::atomic<bool>& stop, bool windingDown = false) {
    auto ticket = slot.begin(windingDown);
    ASSERT_TRUE(ticket.has_value());
    auto entered = std::make_shared<std::promise<void>>();
    auto has_entered = entered->get_future();
    std::thread([&stop, entered, ticket = std::move(*ticket)]() mutable {
        ticket.enterThread();
        entered->set_value();
        while (!stop) std::this_thread::sleep_for(1ms);
    }).detach();
    ASSERT_EQ(has_entered.wait_for(10s), std::future_status::ready);
}

}  // namespace

TEST_F(WorkerTest, GrantsOneWorkerAtATime) {
    WorkerSlot slot;
    auto first = slot.begin(false);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(slot.active());
    EXPECT_FALSE(slot.begin(false).has_value());
    first.reset();
    EXPECT_FALSE(slot.active());
    EXPECT_TRUE(slot.begin(false).has_value());
}

TEST_F(WorkerTest, WaitEndsWhenTheWorkerEnds) {
    WorkerSlot slot;
    std::atomic<bool> stop{false};
    runUntil(slot, stop);
    EXPECT_FALSE(slot.waitEnded(20ms));
    stop = true;
    EXPECT_TRUE(slot.waitEnded(10s));
}

TEST_F(WorkerTest, KnowsItsWorkerThread) {
    WorkerSlot slot;
    auto ticket = slot.begin(false);
    EXPECT_FALSE(slot.onWorkerThread());
    std::atomic<int> seen{-1};
    std::thread([&slot, &seen, ticket = std::move(*ticket)]() mutable {
        ticket.enterThread();
        seen = slot.onWorkerThread() ? 1 : 0;
    }).join();
    EXPECT_EQ(seen, 1);
}

TEST_F(WorkerTest, AfterEndRunsOnceTheWorkerHasEnded) {
    auto slot = std::make_unique<WorkerSlot>();
    std::atomic<bool> released{false};
    std::atomic<bool> go{false};
    auto ticket = slot->begin(false);
    std::thread worker([&go, ticket = std::move(*ticket)]() mutable {
        ticket.enterThread();
        while (!go) std::this_thread::sleep_for(1ms);
    });
    slot->afterEnd([&] { released = true; });
    EXPECT_FALSE(released);
    go = true;
    worker.join();
    EXPECT_TRUE(released);

    WorkerSlot idle;
    bool ran = false;
    idle.afterEnd([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// A worker that winds down (its owner says so, or it was asked to stop) is
// waited for; the new worker starts once it has ended.
TEST_F(WorkerTest, BeginWaitsForAWorkerThatWindsDown) {
    for (bool askedToStop : {false, true}) {
        std::atomic<bool> stop{false};
        WorkerSlot slot([&] { stop = true; });
        runUntil(slot, stop);
        std::thread ender;
        if (askedToStop) {
            slot.requestStop();
        } else {
            ender = std::thread([&] {
                std::this_thread::sleep_for(50ms);
                stop = true;
            });
        }
        auto next = slot.begin(/*windingDown=*/!askedToStop);
        EXPECT_TRUE(next.has_value()) << "asked to stop: " << askedToStop;
        EXPECT_TRUE(stop);
        if (ender.joinable()) ender.join();
    }
}

// Two callers wait for the same worker to wind down: one starts the next
// worker, the other leaves that one alone instead of waiting for it too.
TEST_F(WorkerTest, OfTwoWaitingCallersOneStartsAndTheOtherLeavesItAlone) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> stop{false};
        WorkerSlot slot([&] { stop = true; });
        runUntil(slot, stop);
        std::optional<WorkerTicket> tickets[2];
        std::atomic<int> failures{0};
        auto caller = [&](int index) {
            try {
                if (auto granted = slot.begin(/*windingDown=*/true)) tickets[index].emplace(std::move(*granted));
            } catch (const std::runtime_error&) {
                ++failures;
            }
        };
        std::thread first(caller, 0), second(caller, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 * 10));
        stop = true;
        first.join();
        second.join();
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(tickets[0].has_value() + tickets[1].has_value(), 1) << "round " << round;
    }
}

// A worker granted to another caller whose thread has not begun is new: it is
// left alone, unless it was asked to stop already.
TEST_F(WorkerTest, AWorkerNotYetOnItsThreadIsNotWaitedForUnlessAskedToStop) {
    WorkerSlot slot;
    auto granted = slot.begin(false);
    ASSERT_TRUE(granted.has_value());
    EXPECT_FALSE(slot.begin(/*windingDown=*/true).has_value());

    slot.requestStop();
    std::thread ender([&granted] {
        std::this_thread::sleep_for(50ms);
        granted.reset();
    });
    EXPECT_TRUE(slot.begin(/*windingDown=*/true).has_value());
    ender.join();
}

TEST_F(WorkerTest, BeginFromTheWorkerThatWindsDownThrows) {
    WorkerSlot slot;
    auto ticket = slot.begin(false);
    std::atomic<int> outcome{0};
    std::thread([&slot, &outcome, ticket = std::move(*ticket)]() mutable {
        ticket.enterThread();
        try {
            slot.begin(true);
            outcome = 1;
        } catch (const std::runtime_error&) {
            outcome = 2;
        }
    }).join();
    EXPECT_EQ(outcome, 2);
}

TEST_F(WorkerTest, CloseStopsEveryWorkerAndRefusesNewOnes) {
    std::atomic<bool> stop_a{false}, stop_b{false};
    WorkerSlot a([&] { stop_a = true; });
    WorkerSlot b([&] { stop_b = true; });
    runUntil(a, stop_a);
    runUntil(b, stop_b);
    group().close(10s);
    EXPECT_FALSE(a.active());
    EXPECT_FALSE(b.active());
    EXPECT_TRUE(a.groupClosing());
    EXPECT_FALSE(a.begin(false).has_value());
    EXPECT_FALSE(WorkerTicket::detached().has_value());
    EXPECT_FALSE(group().enterHost());
}

TEST_F(WorkerTest, CloseGivesUpOnWorkersOutsideTheHostAfterItsLimit) {
    std::atomic<bool> release{false};
    std::thread stubborn([&release, ticket = WorkerTicket::detached()]() mutable {
        ASSERT_TRUE(ticket.has_value());
        while (!release) std::this_thread::sleep_for(1ms);
    });
    auto started = std::chrono::steady_clock::now();
    group().close(50ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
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
    std::atomic<bool> stop_other{false};
    WorkerSlot other([&] { stop_other = true; });
    runUntil(other, stop_other);

    testGroup() = WorkerGroup::create();
    WorkerSlot mine;
    testGroup()->close(1s);
    EXPECT_FALSE(mine.begin(false).has_value());
    EXPECT_TRUE(other.active());
    EXPECT_FALSE(stop_other);
    stop_other = true;
    EXPECT_TRUE(other.waitEnded(10s));
}

TEST_F(WorkerTest, NoWorkerStartsOnceClosing) {
    // Each worker starts the next on its way out, as a stream restarted from
    // its own finish callback does; only the refusal ends the chain.
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    WorkerSlot slot([&] { stop = true; });
    std::function<void()> run = [&] {
        auto ticket = slot.begin(false);
        if (!ticket) return;
        ++started;
        std::thread([&, ticket = std::move(*ticket)]() mutable {
            ticket.enterThread();
            while (!stop) std::this_thread::sleep_for(1ms);
            auto tail = ticket.sibling();
            ticket.release();
            run();
        }).detach();
    };
    run();
    group().close(10s);
    EXPECT_EQ(started, 1);
    EXPECT_FALSE(slot.begin(false).has_value());
}

TEST_F(WorkerTest, AForkedChildForgetsTheParentsWorkers) {
    std::atomic<bool> stop{false};
    std::atomic<bool> forgotten{false};
    WorkerSlot slot([&] { stop = true; }, [&] { forgotten = true; });
    runUntil(slot, stop);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No worker thread here: the slot is free, nothing is waited for.
        int failures = 0;
        failures += forgotten ? 0 : 1;
        failures += slot.active() ? 2 : 0;
        auto started = std::chrono::steady_clock::now();
        testGroup()->close(10s);
        failures += std::chrono::steady_clock::now() - started < 5s ? 0 : 4;
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(forgotten);
    EXPECT_TRUE(slot.active());
    stop = true;
    EXPECT_TRUE(slot.waitEnded(10s));
}

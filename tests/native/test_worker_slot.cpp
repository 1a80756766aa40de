#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "worker.h"

using namespace brenlo;
using namespace std::chrono_literals;

TEST(WorkerSlot, GrantsOneWorkerAtATime) {
    WorkerSlot slot;
    auto first = slot.tryBegin();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(slot.active());
    EXPECT_FALSE(slot.tryBegin().has_value());
    first.reset();
    EXPECT_FALSE(slot.active());
    EXPECT_TRUE(slot.tryBegin().has_value());
}

TEST(WorkerSlot, WaitEndsWhenTheWorkerEnds) {
    WorkerSlot slot;
    std::atomic<bool> stop{false};
    auto ticket = slot.tryBegin();
    std::thread([&stop, ticket = std::move(*ticket)]() mutable {
        ticket.enterThread();
        while (!stop) std::this_thread::sleep_for(1ms);
    }).detach();
    EXPECT_FALSE(slot.waitEnded(20ms));
    stop = true;
    EXPECT_TRUE(slot.waitEnded(10s));
}

TEST(WorkerSlot, KnowsItsWorkerThread) {
    WorkerSlot slot;
    auto ticket = slot.tryBegin();
    EXPECT_FALSE(slot.onWorkerThread());
    std::atomic<int> seen{-1};
    std::thread([&slot, &seen, ticket = std::move(*ticket)]() mutable {
        ticket.enterThread();
        seen = slot.onWorkerThread() ? 1 : 0;
    }).join();
    EXPECT_EQ(seen, 1);
}

TEST(WorkerSlot, AfterEndRunsOnceTheWorkerHasEnded) {
    auto slot = std::make_unique<WorkerSlot>();
    std::atomic<bool> released{false};
    std::atomic<bool> go{false};
    auto ticket = slot->tryBegin();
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

TEST(StopAllWorkers, AsksEveryWorkerToStopAndWaits) {
    std::atomic<bool> stop_a{false}, stop_b{false};
    WorkerSlot a([&] { stop_a = true; });
    WorkerSlot b([&] { stop_b = true; });
    for (auto* pair : {&a, &b}) {
        auto* flag = pair == &a ? &stop_a : &stop_b;
        auto ticket = pair->tryBegin();
        std::thread([flag, ticket = std::move(*ticket)]() mutable {
            ticket.enterThread();
            while (!*flag) std::this_thread::sleep_for(1ms);
        }).detach();
    }
    EXPECT_TRUE(stopAllWorkers(10s));
    EXPECT_FALSE(a.active());
    EXPECT_FALSE(b.active());
}

TEST(StopAllWorkers, ReportsWorkersThatOutlastTheLimit) {
    std::atomic<bool> release{false};
    std::thread stubborn([&release, ticket = WorkerTicket::detached()]() mutable {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    EXPECT_FALSE(stopAllWorkers(50ms));
    release = true;
    stubborn.join();
    EXPECT_TRUE(stopAllWorkers(1s));
}

TEST(StopAllWorkers, NoWorkerStartsAfterwards) {
    // Each worker starts the next on its way out, as a stream restarted from
    // its own finish callback does; only the refusal ends the chain.
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    WorkerSlot slot([&] { stop = true; });
    std::function<void()> run = [&] {
        auto ticket = slot.tryBegin();
        if (!ticket) return;
        ++started;
        std::thread([&, ticket = std::move(*ticket)]() mutable {
            ticket.enterThread();
            while (!stop) std::this_thread::sleep_for(1ms);
            auto tail = WorkerTicket::detached();
            ticket.release();
            run();
        }).detach();
    };
    run();
    EXPECT_TRUE(stopAllWorkers(10s));
    EXPECT_EQ(started, 1);
    EXPECT_FALSE(slot.tryBegin().has_value());
}

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/worker.h"
#include "tests/native/eventually.h"

using namespace brenlo;
using namespace std::chrono_literals;

namespace brenlo {

std::ostream& operator<<(std::ostream& out, WorkerState state) {
    const char* names[] = {"idle", "granted", "running", "windingDown"};
    return out << names[static_cast<int>(state)];
}

}  // namespace brenlo

namespace {

// Every test gets a group of its own, as a new interpreter would.
std::shared_ptr<WorkerGroup>& testGroup() {
    static std::shared_ptr<WorkerGroup> group;
    return group;
}

WorkerGroup::Deadline in(std::chrono::milliseconds limit) {
    return std::chrono::steady_clock::now() + limit;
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
    WorkerSlot slot{running, [this] { forgotten = true; }};
};

// A worker thread that runs while `running` is set, as the owners' do.
void runOn(Owner& owner, WorkerTicket ticket) {
    std::thread([&owner, ticket = std::move(ticket)]() mutable {
        ticket.enterThread();
        while (owner.running) std::this_thread::sleep_for(1ms);
    }).detach();
}

// Starts a worker on `owner`; false when none was granted and launched. Also
// for forked children, which have no test framework to report to.
bool startWorker(Owner& owner) {
    auto ticket = owner.slot.begin();
    if (!ticket || !ticket->launch()) return false;
    runOn(owner, std::move(*ticket));
    return true;
}

// Whether the thread `tid` of this process sleeps, as one that waits does.
bool sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto name_end = text.rfind(')');  // the state follows the command name
    return name_end != std::string::npos && text.compare(name_end + 2, 1, "S") == 0;
}

// Runs `begin` on a thread of its own and returns once that thread waits
// inside it (it sleeps for 50 ms on end: nothing else in begin() sleeps that
// long), so that what the caller does next comes later than that begin().
class WaitingBegin {
public:
    explicit WaitingBegin(WorkerSlot& slot) {
        thread_ = std::thread([this, &slot] {
            tid_ = static_cast<pid_t>(syscall(SYS_gettid));
            try {
                if (auto ticket = slot.begin()) {
                    granted_ = true;
                    ticket_.emplace(std::move(*ticket));
                }
            } catch (const std::runtime_error&) {
                threw_ = true;
            }
            returned_ = true;
        });
        EXPECT_TRUE(eventually([this] { return tid_ != 0; }));
        auto asleep_since = std::chrono::steady_clock::now();
        EXPECT_TRUE(eventually([&] {
            if (!sleeping(tid_) || returned_) asleep_since = std::chrono::steady_clock::now();
            return std::chrono::steady_clock::now() - asleep_since >= 50ms;
        })) << "begin() never waited";
    }
    // What begin() gave, once it has returned.
    bool granted() {
        if (thread_.joinable()) thread_.join();
        EXPECT_FALSE(threw_);
        return granted_;
    }

private:
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> returned_{false};
    bool granted_ = false;
    bool threw_ = false;
    std::optional<WorkerTicket> ticket_;
    std::thread thread_;
};

// --- The transitions, one row each ---

enum class Event {
    begin,
    launch,
    stopRequest,
    setRunningTrue,
    setRunningFalse,
    ticketEnds,
    threadRefused,
    stopRequestWhileBeginWaits
};

struct Transition {
    WorkerState from;
    Event event;
    WorkerState to;
    bool running;  // afterwards
    int answer;    // of begin() (a ticket: 1) and launch(); -1 for the others
};

const char* eventName(Event event) {
    const char* names[] = {"begin",       "launch",         "stop request",     "running = true", "running = false",
                           "ticket ends", "thread refused", "stop request while begin() waits"};
    return names[static_cast<int>(event)];
}

// An owner brought to a state the way the bindings bring it there. `running`
// is false but while a launched worker runs.
struct Staged {
    explicit Staged(WorkerState from) {
        if (from == WorkerState::idle) return;
        ticket.emplace(std::move(*owner.slot.begin()));
        if (from == WorkerState::granted) return;
        ticket->launch();
        if (from == WorkerState::windingDown) owner.slot.requestStop();
    }
    Owner owner;
    std::optional<WorkerTicket> ticket;
};

TEST_F(WorkerTest, EveryTransitionOfTheTable) {
    using S = WorkerState;
    const Transition table[] = {
        {S::idle, Event::begin, S::granted, false, 1},
        {S::granted, Event::begin, S::granted, false, 0},  // another caller's new worker
        {S::running, Event::begin, S::running, true, 0},
        {S::windingDown, Event::begin, S::granted, false, 1},  // once the old one has ended

        {S::granted, Event::launch, S::running, true, 1},
        {S::windingDown, Event::launch, S::windingDown, false, 0},

        {S::idle, Event::stopRequest, S::idle, false, -1},
        {S::granted, Event::stopRequest, S::windingDown, false, -1},
        {S::running, Event::stopRequest, S::windingDown, false, -1},
        {S::windingDown, Event::stopRequest, S::windingDown, false, -1},

        {S::granted, Event::setRunningFalse, S::windingDown, false, -1},
        {S::running, Event::setRunningFalse, S::windingDown, false, -1},

        {S::idle, Event::setRunningTrue, S::idle, true, -1},  // starts nothing
        {S::granted, Event::setRunningTrue, S::granted, true, -1},
        {S::running, Event::setRunningTrue, S::running, true, -1},
        {S::windingDown, Event::setRunningTrue, S::windingDown, false, -1},  // stays asked to stop

        {S::granted, Event::ticketEnds, S::idle, false, -1},
        {S::running, Event::ticketEnds, S::idle, true, -1},  // a worker that ended on its own
        {S::windingDown, Event::ticketEnds, S::idle, false, -1},

        // No thread for a launched worker: it never ran.
        {S::running, Event::threadRefused, S::idle, false, -1},
        {S::windingDown, Event::threadRefused, S::idle, false, -1},

        // The later call wins: the waiting begin() grants nothing, and the
        // old worker winds down as before.
        {S::windingDown, Event::stopRequestWhileBeginWaits, S::windingDown, false, 0},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(testing::Message() << row.from << " + " << eventName(row.event));
        Staged staged(row.from);
        ASSERT_EQ(staged.owner.slot.state(), row.from);
        int answer = -1;
        std::optional<WorkerTicket> granted;
        std::thread ender;
        switch (row.event) {
            case Event::begin:
                if (row.from == S::windingDown) {
                    // begin() waits for the old worker: end it meanwhile.
                    ender = std::thread([&] {
                        std::this_thread::sleep_for(20ms);
                        staged.ticket.reset();
                    });
                }
                if (auto ticket = staged.owner.slot.begin()) granted.emplace(std::move(*ticket));
                answer = granted.has_value();
                break;
            case Event::launch:
                answer = staged.ticket->launch();
                break;
            case Event::stopRequest:
                staged.owner.slot.requestStop();
                break;
            case Event::setRunningTrue:
                staged.owner.slot.setRunning(true);
                break;
            case Event::setRunningFalse:
                staged.owner.slot.setRunning(false);
                break;
            case Event::ticketEnds:
                staged.ticket.reset();
                break;
            case Event::threadRefused:
                staged.ticket->abandon();
                break;
            case Event::stopRequestWhileBeginWaits: {
                WaitingBegin waiting(staged.owner.slot);
                staged.owner.slot.requestStop();
                answer = waiting.granted();
                break;
            }
        }
        if (ender.joinable()) ender.join();
        EXPECT_EQ(staged.owner.slot.state(), row.to);
        EXPECT_EQ(staged.owner.running, row.running);
        EXPECT_EQ(answer, row.answer);
    }
}

TEST_F(WorkerTest, AForkedChildForgetsTheWorkerInEveryState) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's allocator may be held by another thread at the fork";
#endif
    for (auto from : {WorkerState::idle, WorkerState::granted, WorkerState::running, WorkerState::windingDown}) {
        SCOPED_TRACE(testing::Message() << from);
        Staged staged(from);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(10);
            auto& slot = staged.owner.slot;
            int failures = 0;
            failures += slot.state() == WorkerState::idle ? 0 : 1;
            failures += staged.owner.running ? 2 : 0;
            failures += staged.owner.forgotten ? 0 : 4;
            // The parent's ticket is void here; the slot starts anew.
            failures += staged.ticket && staged.ticket->launch() ? 8 : 0;
            staged.ticket.reset();
            failures += startWorker(staged.owner) ? 0 : 16;
            failures += slot.stopAndWait(5s) ? 0 : 32;
            testGroup()->close(in(5s));
            _exit(failures);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed (status " << status << ")";
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(staged.owner.slot.state(), from);  // the parent's is untouched
    }
}

// --- Orders of calls from several threads ---

TEST_F(WorkerTest, StopAndWaitReturnsWhenTheWorkerEnds) {
    Owner owner;
    ASSERT_TRUE(startWorker(owner));
    EXPECT_TRUE(owner.slot.stopAndWait(10s));
    EXPECT_FALSE(owner.running);
    EXPECT_EQ(owner.slot.state(), WorkerState::idle);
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

// A host's watch on an owner, as the bindings keep one.
struct Watch : OwnerWatch {
    std::atomic<bool> found{false};
    std::function<void()> on_destroy;
    bool ownerFound() const override { return found; }
    ~Watch() override {
        if (on_destroy) on_destroy();
    }
};

// The worker's thread sees the watch it was granted with, not a later one,
// for as long as any of its tickets lives; other threads see none.
TEST_F(WorkerTest, AWorkerKeepsTheWatchItWasGrantedWith) {
    Owner owner;
    auto granted = std::make_shared<Watch>();
    const OwnerWatch* granted_address = granted.get();
    std::weak_ptr<Watch> granted_alive = granted;
    owner.slot.setOwnerWatch(std::move(granted));
    auto ticket = owner.slot.begin();
    ASSERT_TRUE(ticket && ticket->launch());
    owner.slot.setOwnerWatch(std::make_shared<Watch>());  // for the next worker only

    std::vector<const OwnerWatch*> seen;
    std::vector<bool> found_seen;
    std::thread([&, ticket = std::move(*ticket)]() mutable {
        ticket.enterThread();
        seen.push_back(ownerWatchOnThisThread().get());
        found_seen.push_back(ownerFoundOnThisThread());
        if (auto alive = granted_alive.lock()) alive->found = true;
        found_seen.push_back(ownerFoundOnThisThread());
        auto finishing = ticket.sibling();
        ticket.release();
        seen.push_back(ownerWatchOnThisThread().get());  // work after the worker let go of its owner
        finishing.release();
        seen.push_back(ownerWatchOnThisThread().get());
    }).join();

    EXPECT_EQ(seen, (std::vector<const OwnerWatch*>{granted_address, granted_address, nullptr}));
    EXPECT_EQ(found_seen, (std::vector<bool>{false, true}));
    EXPECT_TRUE(granted_alive.expired()) << "the worker's last ticket keeps its watch";
    EXPECT_EQ(ownerWatchOnThisThread(), nullptr);
    EXPECT_FALSE(ownerFoundOnThisThread());
}

// The host may need its own lock to let a watch go, and may be going away
// once its group stops counting the worker: the worker lets the watch go
// first.
TEST_F(WorkerTest, AWorkerLetsItsWatchGoBeforeItsGroupStopsWaitingForIt) {
    Owner owner;
    std::atomic<bool> destroying{false};
    std::atomic<bool> let_go{false};
    auto watch = std::make_shared<Watch>();
    watch->on_destroy = [&] {
        destroying = true;
        EXPECT_TRUE(eventually([&] { return let_go.load(); }));
    };
    owner.slot.setOwnerWatch(std::move(watch));
    ASSERT_TRUE(startWorker(owner));
    owner.slot.setOwnerWatch(nullptr);  // the worker holds the only one
    auto closed = std::async(std::launch::async, [&] { group().close(in(10s)); });
    ASSERT_TRUE(eventually([&] { return destroying.load(); }));
    // It cannot return before the watch has gone; the wait gives a wrong
    // order the time to show.
    EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout);
    let_go = true;
    closed.get();
}

// A handle stops the worker and sets the watch of the next workers; once the
// owner has gone it does nothing and keeps nothing, though a worker still
// keeps the slot's book-keeping.
TEST_F(WorkerTest, AHandleActsOnTheSlotUntilItsOwnerHasGone) {
    auto owner = std::make_unique<Owner>();
    auto handle = owner->slot.handle();
    ASSERT_TRUE(startWorker(*owner));
    handle.requestStop();
    EXPECT_FALSE(owner->running);
    EXPECT_EQ(owner->slot.state(), WorkerState::windingDown);
    ASSERT_TRUE(owner->slot.stopAndWait(10s));

    auto watch = std::make_shared<Watch>();
    handle.setOwnerWatch(watch);
    EXPECT_EQ(owner->slot.ownerWatch(), watch);
    auto ticket = owner->slot.begin();  // keeps the book-keeping past the owner
    ASSERT_TRUE(ticket);
    owner.reset();
    auto late = std::make_shared<Watch>();
    std::weak_ptr<Watch> late_alive = late;
    handle.setOwnerWatch(std::move(late));
    EXPECT_TRUE(late_alive.expired());
    handle.requestStop();
    ticket.reset();
    handle.requestStop();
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

// A worker asked to stop is waited for, also when its thread has not begun
// yet; the new worker starts once it has ended.
TEST_F(WorkerTest, BeginWaitsForAWorkerThatWindsDown) {
    for (bool threadBegun : {false, true}) {
        Owner owner;
        auto ticket = owner.slot.begin();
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
        owner.slot.setRunning(false);
        std::thread late_start;
        if (!threadBegun) {
            late_start = std::thread([&] {
                std::this_thread::sleep_for(20ms);
                go.set_value();
            });
        }
        auto next = owner.slot.begin();
        EXPECT_TRUE(next.has_value()) << "thread begun: " << threadBegun;
        EXPECT_TRUE(ended);
        worker.join();
        if (late_start.joinable()) late_start.join();
    }
}

// A start() is setting up (granted); a stop() comes and waits; then another
// start(). The latest call wins: the set-up is abandoned, the stop returns,
// and the last start() starts the next worker.
TEST_F(WorkerTest, AStartAfterAStopThatWaitsForASetUpStartsTheNextWorker) {
    for (int round = 0; round < 20; ++round) {
        Owner owner;
        auto setting_up = owner.slot.begin();
        ASSERT_TRUE(setting_up.has_value());
        std::atomic<bool> stopped{false};
        std::thread stopper([&] { stopped = owner.slot.stopAndWait(10s); });
        ASSERT_TRUE(eventually([&] { return owner.slot.state() == WorkerState::windingDown; }));
        std::atomic<bool> started{false};
        std::thread starter([&] { started = startWorker(owner); });
        std::this_thread::sleep_for(std::chrono::microseconds(round * 100));
        EXPECT_FALSE(setting_up->launch());  // the set-up sees the stop
        setting_up.reset();
        stopper.join();
        starter.join();
        EXPECT_TRUE(stopped) << "round " << round;
        EXPECT_TRUE(started) << "round " << round;
        EXPECT_TRUE(owner.running);
        EXPECT_EQ(owner.slot.state(), WorkerState::running);
        EXPECT_TRUE(owner.slot.stopAndWait(10s));
    }
}

// Two callers wait for the same worker to wind down: one starts the next
// worker, the other leaves that one alone instead of waiting for it too.
TEST_F(WorkerTest, OfTwoWaitingCallersOneStartsAndTheOtherLeavesItAlone) {
    for (int round = 0; round < 20; ++round) {
        Owner owner;
        ASSERT_TRUE(startWorker(owner));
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
        owner.slot.setRunning(false);  // the old worker winds down
        std::thread first(caller, 0), second(caller, 1);
        ready = true;
        first.join();
        second.join();
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(tickets[0].has_value() + tickets[1].has_value(), 1) << "round " << round;
        EXPECT_TRUE(owner.running);
        owner.slot.requestStop();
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
        owner.slot.requestStop();
    }
}

// stop() racing start(): stop() waits for the worker it asked to stop, not for
// the next one that another caller started meanwhile, and never runs out.
TEST_F(WorkerTest, StopRacingStartWaitsOnlyForTheWorkerItStopped) {
    for (int round = 0; round < 100; ++round) {
        Owner owner;
        ASSERT_TRUE(startWorker(owner));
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
                startWorker(owner);
            } catch (const std::runtime_error&) {
            }
        });
        ready = true;
        stopper.join();
        starter.join();
        EXPECT_TRUE(stopped) << "round " << round;
        // Whatever the order, running tells whether a worker runs.
        EXPECT_EQ(owner.running, owner.slot.state() == WorkerState::running) << "round " << round;
        EXPECT_TRUE(owner.slot.stopAndWait(10s));
        EXPECT_EQ(owner.slot.state(), WorkerState::idle);
    }
}

// Every kind of stop request cancels a begin() that waits; one made before
// the begin() does not (the table's windingDown + begin row).
TEST_F(WorkerTest, EveryStopRequestCancelsABeginThatWaits) {
    const std::function<void(Owner&)> requests[] = {
        [](Owner& owner) { owner.slot.requestStop(); },
        [](Owner& owner) { owner.slot.setRunning(false); },
        [](Owner& owner) { EXPECT_FALSE(owner.slot.stopAndWait(10ms)); },  // the old worker still runs
        [](Owner& owner) { owner.slot.handle().requestStop(); },
    };
    for (const auto& request : requests) {
        Owner owner;
        auto old_worker = owner.slot.begin();
        ASSERT_TRUE(old_worker->launch());
        owner.slot.requestStop();
        WaitingBegin waiting(owner.slot);
        request(owner);
        EXPECT_FALSE(waiting.granted());
        EXPECT_FALSE(owner.running);
        old_worker.reset();
        EXPECT_EQ(owner.slot.state(), WorkerState::idle);
    }
}

TEST_F(WorkerTest, ABeginThatWaitsReturnsNothingWhenItsGroupCloses) {
    Owner owner;
    auto old_worker = owner.slot.begin();
    ASSERT_TRUE(old_worker->launch());
    owner.slot.requestStop();
    WaitingBegin waiting(owner.slot);
    std::thread closer([&] { group().close(in(10s)); });
    EXPECT_FALSE(waiting.granted());  // at once, not after the 10 s of its own limit
    old_worker.reset();
    closer.join();
}

TEST_F(WorkerTest, BeginFromTheWorkerThatWindsDownThrows) {
    Owner owner;
    auto ticket = owner.slot.begin();
    ASSERT_TRUE(ticket->launch());
    std::atomic<int> outcome{0};
    std::thread([&owner, &outcome, ticket = std::move(*ticket)]() mutable {
        ticket.enterThread();
        owner.slot.setRunning(false);
        try {
            owner.slot.begin();
            outcome = 1;
        } catch (const std::runtime_error&) {
            outcome = 2;
        }
    }).join();
    EXPECT_EQ(outcome, 2);
}

// --- The group's close ---

TEST_F(WorkerTest, CloseStopsEveryWorkerAndRefusesNewOnes) {
    Owner a, b, c;
    ASSERT_TRUE(startWorker(a));
    ASSERT_TRUE(startWorker(b));
    auto granted = c.slot.begin();  // granted, not launched yet
    ASSERT_TRUE(granted.has_value());
    std::thread closer([&] { group().close(in(10s)); });
    ASSERT_TRUE(eventually([&] { return a.slot.group()->closing(); }));
    EXPECT_FALSE(granted->launch());
    EXPECT_FALSE(c.running);
    granted.reset();
    closer.join();
    EXPECT_EQ(a.slot.state(), WorkerState::idle);
    EXPECT_EQ(b.slot.state(), WorkerState::idle);
    EXPECT_FALSE(a.slot.begin().has_value());
    EXPECT_FALSE(WorkerTicket::detached().has_value());
    EXPECT_FALSE(HostCall(group()).entered());
}

TEST_F(WorkerTest, CloseGivesUpOnWorkersOutsideTheHostAtItsDeadline) {
    std::atomic<bool> release{false};
    std::thread stubborn([&release, ticket = WorkerTicket::detached()]() mutable {
        ASSERT_TRUE(ticket.has_value());
        while (!release) std::this_thread::sleep_for(1ms);
    });
    group().close(in(50ms));
    EXPECT_FALSE(HostCall(group()).entered());
    release = true;
    stubborn.join();
}

TEST_F(WorkerTest, CloseWaitsForACallIntoTheHostPastItsDeadline) {
    std::atomic<bool> inside{false};
    std::atomic<bool> returned{false};
    std::thread caller([&, ticket = WorkerTicket::detached()]() mutable {
        HostCall call(group());
        ASSERT_TRUE(call.entered());
        inside = true;
        std::this_thread::sleep_for(300ms);
        returned = true;
    });
    while (!inside) std::this_thread::sleep_for(1ms);
    group().close(in(10ms));
    EXPECT_TRUE(returned);
    EXPECT_FALSE(HostCall(group()).entered());
    caller.join();
}

TEST_F(WorkerTest, CloseOfOneGroupLeavesAnotherAlone) {
    Owner other;
    ASSERT_TRUE(startWorker(other));

    testGroup() = WorkerGroup::create();
    Owner mine;
    testGroup()->close(in(1s));
    EXPECT_FALSE(mine.slot.begin().has_value());
    EXPECT_EQ(other.slot.state(), WorkerState::running);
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
    group().close(in(10s));
    EXPECT_EQ(started, 1);
    EXPECT_FALSE(owner.slot.begin().has_value());
}

// --- Fork ---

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

// Every group closes by one deadline, not one each.
TEST_F(WorkerTest, CloseAllWorkersGivesEveryGroupOneDeadline) {
    expectInChild([] {
        std::atomic<bool> release{false};
        std::vector<std::thread> stubborn;
        for (int index = 0; index < 3; ++index) {
            testGroup() = WorkerGroup::create();
            stubborn.emplace_back([&release, ticket = WorkerTicket::detached()]() mutable {
                while (!release) std::this_thread::sleep_for(1ms);
            });
        }
        auto began = std::chrono::steady_clock::now();
        closeAllWorkers(1s);
        auto took = std::chrono::steady_clock::now() - began;
        release = true;
        for (auto& thread : stubborn) thread.join();
        // One deadline takes 1 s; one each would take 3.
        return took < 2500ms ? 0 : 1;
    });
}

// The exit asks the workers of every group to stop at once: one group's
// call into its host, which the exit waits for, holds up no other group.
TEST_F(WorkerTest, CloseAllWorkersStopsEveryGroupAtOnce) {
    expectInChild([] {
        auto first = testGroup();
        auto call = std::make_unique<HostCall>(*first);  // a callback that runs on
        testGroup() = WorkerGroup::create();
        Owner other;
        if (!startWorker(other)) return 1;
        std::thread closer([] { closeAllWorkers(10s); });
        bool stopped = eventually([&] { return other.slot.state() == WorkerState::idle; });
        int failures = stopped ? 0 : 2;
        failures += other.running ? 4 : 0;
        failures += other.slot.begin().has_value() ? 8 : 0;
        call.reset();
        closer.join();
        return failures;
    });
}

// A callback that forks leaves its host call to the parent: in the child the
// call is not counted, and its end does not count down either.
TEST_F(WorkerTest, AHostCallOfTheParentIsNotCountedInTheChild) {
    auto inherited = std::make_unique<HostCall>(group());
    ASSERT_TRUE(inherited->entered());
    expectInChild([&] {
        inherited.reset();  // must not count down in the child
        auto held = std::make_unique<HostCall>(group());
        if (!held->entered()) return 1;
        std::atomic<bool> closed{false};
        std::thread closer([&] {
            testGroup()->close(in(0ms));
            closed = true;
        });
        // The close waits for the one call of the child.
        std::this_thread::sleep_for(200ms);
        int failures = closed ? 2 : 0;
        held.reset();
        closer.join();
        return failures;
    });
    inherited.reset();
}

TEST_F(WorkerTest, AForkedChildCanStartAndStopWhateverTheParentWasDoing) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's allocator may be held by another thread at the fork";
#endif
    Owner looped;
    std::atomic<bool> done{false};
    std::thread looper([&] {
        while (!done) {
            startWorker(looped);
            looped.slot.setRunning(false);
            try {
                startWorker(looped);  // waits for the old worker
            } catch (const std::runtime_error&) {
            }
            looped.slot.stopAndWait(10s);
        }
    });
    for (int round = 0; round < 40; ++round) {
        expectInChild([&] {
            if (looped.running || looped.slot.state() != WorkerState::idle) return 1;
            if (!startWorker(looped) || !looped.running) return 2;
            if (!looped.slot.stopAndWait(5s)) return 3;
            testGroup()->close(in(5s));
            return 0;
        });
    }
    done = true;
    looper.join();
    EXPECT_TRUE(looped.slot.stopAndWait(10s));
}

}  // namespace

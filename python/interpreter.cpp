#include "python/interpreter.h"

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>

#include <unistd.h>

#include "common/fork.h"
#include "python/lifetime.h"

namespace brenlo::python {
namespace {

// The thread state of the calling thread when it holds the interpreter lock,
// else null.
PyThreadState* runningThreadState() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet();
#else
    // Before 3.12 the current thread state is one for the whole process: it
    // is this thread's only when it is the one bound to this thread.
    PyThreadState* mine = PyGILState_GetThisThreadState();
    return mine != nullptr && mine == _PyThreadState_UncheckedGet() ? mine : nullptr;
#endif
}

// A thread state for this thread. Before 3.13 os.fork() does not wait for
// one being made, which this thread does without the interpreter lock, and a
// child that copies it half-linked into the interpreter's list can crash as
// it frees the states of the threads it does not have: the fork waits here.
PyThreadState* newThreadState(PyInterpreterState* interpreter) {
#if PY_VERSION_HEX < 0x030D0000
    std::lock_guard<std::mutex> making(forkHeldMutex<struct ThreadStateMaking>());
#endif
    return PyThreadState_New(interpreter);
}

// Every interpreter that has imported the module. An interpreter that has
// ended keeps its closed group, so that nothing made during its teardown can
// enter it; a new interpreter at the same address gets a new group.
struct Interpreters {
    std::mutex mutex;
    std::map<PyInterpreterState*, std::shared_ptr<const Interpreter>> known;
};

Interpreters& interpreters() {
    static auto* instance = new Interpreters;  // never destroyed: workers may look it up late
    return *instance;
}

// The interpreter at `state`. A new one when none is known there, or, for a
// module body that runs in a new interpreter, when the one known has ended.
std::shared_ptr<const Interpreter> interpreterOf(PyInterpreterState* state, bool replace_ended = false) {
    auto& all = interpreters();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto& entry = all.known[state];
    if (!entry || (replace_ended && entry->workers->closing())) {
        entry = std::make_shared<const Interpreter>(Interpreter{state, WorkerGroup::create()});
    }
    return entry;
}

std::shared_ptr<WorkerGroup> groupOfRunningInterpreter() {
    PyThreadState* running = runningThreadState();
    if (running == nullptr) return nullptr;  // a native thread: the process's own group
    return interpreterOf(running->interp)->workers;
}

// Runs at the interpreter's exit, before it starts to tear itself down.
// Exit handlers registered before the module's import run after this one,
// and other threads may still come back from the module's calls meanwhile:
// both find the workers stopped and start none.
void endInterpreter() {
    PyInterpreterState* state = PyInterpreterState_Get();
    auto ending = interpreterOf(state);
    bool main = state == PyInterpreterState_Main();
    withoutInterpreterLock([&] {
        if (main) {
            closeAllWorkers(kWorkerWait);
        } else {
            ending->workers->close(std::chrono::steady_clock::now() + kWorkerWait);
        }
    });
}

}  // namespace

std::shared_ptr<const Interpreter> currentInterpreter() {
    return interpreterOf(PyInterpreterState_Get());
}

InterpreterEntry::InterpreterEntry(const Interpreter& home) {
    if (runningThreadState() != nullptr) return;
    call_.emplace(*home.workers);
    if (!call_->entered()) throw std::runtime_error("the Python interpreter has ended");
    thread_state_ = newThreadState(home.state);
    if (thread_state_ == nullptr) throw std::runtime_error("no thread state for the Python interpreter");
    forks_ = forkGeneration();
    PyEval_RestoreThread(thread_state_);
}

InterpreterEntry::~InterpreterEntry() {
    if (thread_state_ == nullptr) return;
    if (forks_ != forkGeneration()) {
        // A callback forked, and this is the child. Nothing of the parent's
        // threads may be freed or waited for here (FFmpeg's threads, their
        // thread states), and the child's interpreter has this thread state
        // only: it must not go either.
        _exit(0);
    }
    PyThreadState_Clear(thread_state_);
    PyThreadState_DeleteCurrent();
}

bool stopWorkerAndWait(WorkerSlot& worker, std::chrono::milliseconds limit) {
    HostCall wait(*worker.group());
    if (!wait.entered()) return false;
    PyThreadState* thread_state = PyEval_SaveThread();
    bool ended = worker.stopAndWait(limit);
    PyEval_RestoreThread(thread_state);
    return ended;
}

void attachToInterpreter() {
    static std::once_flag once;
    std::call_once(once, [] { setWorkerHost({&groupOfRunningInterpreter}); });
    interpreterOf(PyInterpreterState_Get(), /*replace_ended=*/true);
    py::module_::import("atexit").attr("register")(py::cpp_function(&endInterpreter));
}

}  // namespace brenlo::python

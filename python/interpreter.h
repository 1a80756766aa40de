#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/worker.h"

namespace brenlo::python {

namespace py = pybind11;

// An interpreter that imported the module, and the workers of the objects
// made in it. Once the interpreter ends, its group is closed and nothing of
// the module enters the interpreter again.
struct Interpreter {
    PyInterpreterState* state;
    std::shared_ptr<WorkerGroup> workers;
};

// The interpreter that the calling thread runs; the caller holds its lock.
std::shared_ptr<const Interpreter> currentInterpreter();

// The interpreter lock of `home`, held on this thread for the entry's life.
// A thread that runs Python already keeps its lock (a call made from Python's
// own thread); any other thread takes it with a thread state of its own,
// and only while the interpreter has not ended: the entry is a call into the
// host, which the interpreter's end waits for.
class InterpreterEntry {
public:
    // Throws std::runtime_error when `home` has ended.
    explicit InterpreterEntry(const Interpreter& home);
    InterpreterEntry(const InterpreterEntry&) = delete;
    InterpreterEntry& operator=(const InterpreterEntry&) = delete;
    // When the thread forked inside the entry, it is the only thread of the
    // child, and the worker it belongs to does not exist there: the child
    // ends here, with status 0, as a process whose last thread ends.
    ~InterpreterEntry();

    // True when the thread held the lock already.
    bool reentered() const { return thread_state_ == nullptr; }

private:
    std::optional<HostCall> call_;
    PyThreadState* thread_state_ = nullptr;
    std::uint64_t forks_ = 0;
};

// Runs `call` with the interpreter lock let go of, for a wait on the calling
// Python thread (which holds the lock), and takes the lock back after it.
//
// Should the interpreter begin to finalize meanwhile, CPython 3.10 to 3.13
// end the thread as it takes the lock back (pthread_exit), as they end their
// own daemon threads. That unwinding must meet no frame that may not throw
// and no Python object on its way to Python's caller: so the lock is taken
// back outside any destructor and any exception handler (an exception of
// `call` is held meanwhile), and this runs only in a binding's own body,
// never in a destructor.
template <class Call>
auto withoutInterpreterLock(Call&& call) {
    using Result = decltype(call());
    if constexpr (std::is_void_v<Result>) {
        withoutInterpreterLock([&] {
            call();
            return true;
        });
    } else {
        PyThreadState* thread_state = PyEval_SaveThread();
        std::optional<Result> result;
        std::exception_ptr failure;
        try {
            result.emplace(call());
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended: nothing may stop that
        } catch (...) {
            failure = std::current_exception();
        }
        PyEval_RestoreThread(thread_state);
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

// A method bound so that it runs without the interpreter lock: it waits for a
// worker, which may need the lock to end a callback.
template <class Class>
auto withoutInterpreterLock(void (Class::*method)()) {
    return [method](Class* self) { withoutInterpreterLock([&] { (self->*method)(); }); };
}

// Stops `worker` and waits for its end, at most `limit`, without the
// interpreter lock; true when it has ended. For a destructor, which may not
// be unwound: the wait counts as a call into the host, so the interpreter's
// end waits for it and never finds this thread taking the lock back. Once
// that end has gone past its wait, nothing is waited for (false).
bool stopWorkerAndWait(WorkerSlot& worker, std::chrono::milliseconds limit);

// Ties the module to the interpreter that runs its body: workers join the
// interpreter's group, and the interpreter's end stops its workers (the main interpreter's end stops
// every worker of the process for good).
void attachToInterpreter();

}  // namespace brenlo::python

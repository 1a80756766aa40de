#pragma once

#include <pybind11/pybind11.h>

#include <memory>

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
// and only while the interpreter has not ended.
class InterpreterEntry {
public:
    // Throws std::runtime_error when `home` has ended.
    explicit InterpreterEntry(const Interpreter& home);
    InterpreterEntry(const InterpreterEntry&) = delete;
    InterpreterEntry& operator=(const InterpreterEntry&) = delete;
    ~InterpreterEntry();

    // True when the thread held the lock already.
    bool reentered() const { return reentered_; }

private:
    const Interpreter& home_;
    bool reentered_ = false;
    PyThreadState* thread_state_ = nullptr;
};

// The interpreter lock let go of for a wait on the calling Python thread, and
// taken back at the end of the scope. Declared at the binding of every call
// that waits (py::call_guard), and around every other such wait.
//
// Taking the lock back counts as a call into the host, which the
// interpreter's end waits for: so it never meets a finalizing interpreter,
// where CPython 3.10 to 3.13 would end the thread with pthread_exit, whose
// unwinding aborts the process at the first frame that may not throw. Once
// the end has begun, a thread other than the one running it never takes the
// lock back: it waits for the process to end, as CPython 3.14 makes such
// threads do.
class InterpreterUnlocked {
public:
    // The caller holds the lock.
    InterpreterUnlocked();
    InterpreterUnlocked(const InterpreterUnlocked&) = delete;
    InterpreterUnlocked& operator=(const InterpreterUnlocked&) = delete;
    ~InterpreterUnlocked();

private:
    std::shared_ptr<const Interpreter> home_;
    PyThreadState* thread_state_;
};

// Ties the module to the interpreter that runs its body: workers join the
// interpreter's group, and the interpreter's end stops its workers (the main interpreter's end stops
// every worker of the process for good).
void attachToInterpreter();

}  // namespace brenlo::python

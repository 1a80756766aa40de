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

// Ties the module to the interpreter that runs its body: workers join the
// interpreter's group, and the interpreter's end stops its workers (the main interpreter's end stops
// every worker of the process for good).
void attachToInterpreter();

}  // namespace brenlo::python

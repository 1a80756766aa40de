#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>

#include "python/interpreter.h"

namespace brenlo::python {

namespace py = pybind11;

// How long collecting an object waits for its worker before handing the
// release over to the worker itself; also how long an interpreter's end waits
// for workers that are not inside Python.
constexpr std::chrono::seconds kWorkerWait{10};

// Deleter for objects that run a worker thread (a WorkerSlot `worker`): the
// object is released only when its worker has ended.
//
// The wait happens without the interpreter lock, since the worker may need
// it to finish a callback. When the last reference is dropped on the worker
// thread itself (from inside a callback), the worker does not end in time,
// or the interpreter's end has stopped waiting for such calls, the worker
// releases the object right after its last step instead.
//
// An object that the collector has finalized once (and that came back) is
// not finalized again: when the collector clears it a second time, its
// release, which lets go of the interpreter lock, withdraws its callbacks
// first (see garbage_collection.h).
template <class T>
struct ReleaseAfterWorker {
    void operator()(T* object) const {
        if (object->worker.callbacksWereWithdrawn()) object->worker.withdrawCallbacks();
        if (!object->worker.onWorkerThread() && stopWorkerAndWait(object->worker, kWorkerWait)) {
            delete object;
            return;
        }
        object->worker.requestStop();
        object->worker.afterEnd([object] { delete object; });
    }
};

template <class T>
using WorkerHolder = std::unique_ptr<T, ReleaseAfterWorker<T>>;

}  // namespace brenlo::python

#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>

namespace brenlo::python {

namespace py = pybind11;

// How long collecting an object waits for its worker before handing the
// release over to the worker itself.
constexpr std::chrono::seconds kWorkerWait{10};

// Deleter for objects that run a worker thread (a WorkerSlot `worker`): the
// object is released only when its worker has ended.
//
// The wait happens without the interpreter lock, since the worker may need
// it to finish a callback. When the last reference is dropped on the worker
// thread itself (from inside a callback), or the worker does not end in time,
// the worker releases the object right after its last step instead.
template <class T>
struct ReleaseAfterWorker {
    void operator()(T* object) const {
        if (!object->worker.onWorkerThread()) {
            bool ended;
            {
                py::gil_scoped_release unlocked;
                ended = object->worker.stopAndWait(kWorkerWait);
            }
            if (ended) {
                delete object;
                return;
            }
        }
        object->worker.requestStop();
        object->worker.afterEnd([object] { delete object; });
    }
};

template <class T>
using WorkerHolder = std::unique_ptr<T, ReleaseAfterWorker<T>>;

// Stops every worker before the interpreter goes away, so that none of them
// calls into a finalising interpreter.
void stopWorkersAtExit();

}  // namespace brenlo::python

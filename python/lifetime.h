#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <utility>

#include "python/interpreter.h"
#include "python/owner_watch.h"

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
template <class T>
struct ReleaseAfterWorker {
    void operator()(T* object) const {
        // pybind11 releases the holder before it clears the object's weak
        // references: a release that is not the collector's finds them alive.
        keepCallbacksThroughRelease(object->worker);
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

// __init__ of a class with a worker, as py::init would make it, that also
// sets up the watch on the new Python object (see owner_watch.h).
template <class T, class... Args>
void defWorkerInit(py::class_<T, WorkerHolder<T>>& cls) {
    cls.def(
        "__init__",
        [](py::detail::value_and_holder& self, Args... args) {
            auto object = std::make_unique<T>(std::forward<Args>(args)...);
            watchNewOwner(reinterpret_cast<PyObject*>(self.inst), object->worker);
            self.value_ptr() = object.release();
        },
        py::detail::is_new_style_constructor());
}

// start() of a class with a worker: it may wait for a worker that winds
// down, which may need the interpreter lock, so it runs without it. It
// starts nothing while the collection that found the object still runs.
template <class T>
auto startWorker(void (T::*start)()) {
    return [start](T* self) {
        if (!readyToStart(self->worker)) return;
        withoutInterpreterLock([&] { (self->*start)(); });
    };
}

}  // namespace brenlo::python

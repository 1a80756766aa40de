/*
 * Registers a callback with Python's atexit that calls stopAllWorkers(kWorkerWait) with the
 * interpreter lock released.
 */
#include "lifetime.h"

#include "worker.h"

namespace brenlo::python {

void stopWorkersAtExit() {
    auto atexit = py::module_::import("atexit");
    atexit.attr("register")(py::cpp_function([] {
        py::gil_scoped_release unlocked;
        stopAllWorkers(kWorkerWait);
    }));
}

}  // namespace brenlo::python

#include <pybind11/pybind11.h>

#include "bindings.h"
#include "lifetime.h"

PYBIND11_MODULE(_brenlo, module) {
    using namespace brenlo::python;
    module.doc() = "pybind11 parallel processing plugin";
    bindStream(module);
    bindFrame(module);
    bindAVRational(module);
    bindErrorTag(module);
    bindNetwork(module);
    bindNetUtil(module);
    module.attr("__version__") = "0.0.2";
    stopWorkersAtExit();
}

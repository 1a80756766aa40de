#pragma once

#include <pybind11/pybind11.h>

#include "python/constructed.h"

namespace brenlo::python {

namespace py = pybind11;

// One registration step per group of classes, called in this order.
void bindStream(py::module_& module);
void bindFrame(py::module_& module);
void bindAVRational(py::module_& module);
void bindErrorTag(py::module_& module);
void bindNetwork(py::module_& module);
void bindNetUtil(py::module_& module);

}  // namespace brenlo::python

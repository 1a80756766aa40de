/*
 * Keeps one owned Python reference per holder: copying and destruction enter the home interpreter
 * through InterpreterEntry only around the count change, and a moved-from holder is left null so
 * its destructor does nothing.
 */
#include "python/callable.h"

namespace brenlo::python {

// Borrowing and then releasing leaves one added reference, which this holder owns.
PythonReference::PythonReference(py::handle object)
    : home_(currentInterpreter()), object_(py::reinterpret_borrow<py::object>(object).release().ptr()) {}

PythonReference::PythonReference(const PythonReference& other) : home_(other.home_) {
    if (other.object_ == nullptr) return;
    InterpreterEntry entry(*home_);
    Py_INCREF(other.object_);
    object_ = other.object_;
}

PythonReference::PythonReference(PythonReference&& other) noexcept
    : home_(other.home_), object_(std::exchange(other.object_, nullptr)) {}

PythonReference::~PythonReference() {
    if (object_ == nullptr) return;
    try {
        InterpreterEntry entry(*home_);
        Py_DECREF(object_);
    } catch (const std::exception&) {
        // The interpreter has ended, and its objects with it.
    }
}

}  // namespace brenlo::python

#pragma once

// Read/write properties for the members that a worker thread shares with
// Python. Plain members use def_readwrite directly.

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <atomic>

#include "guarded.h"

namespace brenlo::python {

namespace py = pybind11;

// A callback member: reads give None or a callable, writes take None or any
// callable. The getter copies the function with the interpreter lock held.
template <class Class, class Holder, class Function>
void defCallback(py::class_<Class, Holder>& cls, const char* name, Callback<Function> Class::*member) {
    cls.def_property(
        name, [member](const Class& self) { return (self.*member).get(); },
        [member](Class& self, Function value) { (self.*member).set(std::move(value)); });
}

// A member that the worker reads and Python may assign at any time.
template <class Class, class Holder, class T>
void defAtomic(py::class_<Class, Holder>& cls, const char* name, std::atomic<T> Class::*member) {
    cls.def_property(
        name, [member](const Class& self) { return (self.*member).load(); },
        [member](Class& self, T value) { (self.*member).store(value); });
}

template <class Class, class Holder, class T>
void defGuarded(py::class_<Class, Holder>& cls, const char* name, Guarded<T> Class::*member) {
    cls.def_property(
        name, [member](const Class& self) { return (self.*member).load(); },
        [member](Class& self, T value) { (self.*member).store(std::move(value)); });
}

}  // namespace brenlo::python

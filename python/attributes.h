#pragma once

// Read/write properties for the members that a worker thread shares with
// Python. Plain members use def_readwrite directly.
//
// The accessors are made as methods of the class, as def_readwrite makes
// them, so that their signatures (and the argument errors) name `self`.

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <atomic>

#include "common/guarded.h"
#include "python/callable.h"

namespace brenlo::python {

namespace py = pybind11;

// A callback member: reads give None or a callable, writes take None or any
// callable. The getter copies the function with the interpreter lock held.
template <class Class, class Holder, class Function>
void defCallback(py::class_<Class, Holder>& cls, const char* name, Callback<Function> Class::*member) {
    cls.def_property(
        name, py::cpp_function([member](const Class& self) { return (self.*member).get(); }, py::is_method(cls)),
        py::cpp_function(
            [member](Class& self, CallableArgument<Function> value) { (self.*member).set(std::move(value.function)); },
            py::is_method(cls)));
}

// A member that the worker reads and Python may assign at any time.
template <class Class, class Holder, class T>
void defAtomic(py::class_<Class, Holder>& cls, const char* name, std::atomic<T> Class::*member) {
    cls.def_property(
        name, py::cpp_function([member](const Class& self) { return (self.*member).load(); }, py::is_method(cls)),
        py::cpp_function([member](Class& self, T value) { (self.*member).store(value); }, py::is_method(cls)));
}

// The `running` flag of an object with a worker. An assignment goes through
// the worker's slot: false is a stop request, as stop() makes without
// waiting; true starts nothing, and never revives a worker asked to stop.
template <class Class, class Holder>
void defRunning(py::class_<Class, Holder>& cls) {
    cls.def_property(
        "running", py::cpp_function([](const Class& self) { return self.running.load(); }, py::is_method(cls)),
        py::cpp_function([](Class& self, bool value) { self.worker.setRunning(value); }, py::is_method(cls)));
}

template <class Class, class Holder, class T>
void defGuarded(py::class_<Class, Holder>& cls, const char* name, Guarded<T> Class::*member) {
    cls.def_property(
        name, py::cpp_function([member](const Class& self) { return (self.*member).load(); }, py::is_method(cls)),
        py::cpp_function([member](Class& self, T value) { (self.*member).store(std::move(value)); },
                         py::is_method(cls)));
}

}  // namespace brenlo::python

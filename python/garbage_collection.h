#pragma once

// The Python callables that an object's callbacks hold are references like
// any other: the garbage collector must see them, or a cycle through a
// callback (an object whose bound method serves its own Server) is never
// collected. Collecting such an object clears its callbacks, and releasing it
// then stops its worker as any release does. A worker never calls into a
// cycle that the collector has found (see owner_watch.h).

#include <pybind11/pybind11.h>

#include "common/guarded.h"
#include "python/callable.h"
#include "python/constructed.h"

namespace brenlo::python {

// The native object of a Python instance; null before __init__ has made it,
// and before pybind11 has even laid the instance out, which the collector
// may already look at.
template <class T>
T* nativeObject(PyObject* self) {
    if (!laidOut(self)) return nullptr;
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    return static_cast<T*>(instance->get_value_and_holder().value_ptr());
}

template <class Function>
int visitCallable(const Callback<Function>& callback, visitproc visit, void* arg) {
    auto held = callback.snapshot();
    if (!held) return 0;
    if (const auto* callable = held->template target<PythonCallable<Function>>()) Py_VISIT(callable->object());
    return 0;
}

// The type set-up for a class whose callback members `Callbacks` hold callables.
template <class T, auto... Callbacks>
py::custom_type_setup collectable() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
            Py_VISIT(Py_TYPE(self));
            T* object = nativeObject<T>(self);
            if (object == nullptr) return 0;
            for (int result : {visitCallable(object->*Callbacks, visit, arg)...}) {
                if (result != 0) return result;
            }
            return 0;
        };
        type->tp_clear = [](PyObject* self) {
            if (T* object = nativeObject<T>(self)) (..., (object->*Callbacks).set({}));
            return 0;
        };
    });
}

}  // namespace brenlo::python

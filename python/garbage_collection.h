#pragma once

// The Python callables that an object's callbacks hold are references like
// any other: the garbage collector must see them, or a cycle through a
// callback (an object whose bound method serves its own Server) is never
// collected. Collecting such an object clears its callbacks, and releasing it
// then stops its worker as any release does.
//
// The collector clears the objects of a cycle in no set order, and a release
// in the middle of it (this object's own, which waits for its worker) lets go
// of the interpreter lock: a worker must not call a callable that is half
// cleared then. So an object with a worker withdraws its callbacks as it is
// finalized, which the collector does to every object of the cycle before it
// clears any.

#include <pybind11/pybind11.h>

#include <type_traits>

#include "common/guarded.h"
#include "python/callable.h"

namespace brenlo::python {

// The native object of a Python instance; null before __init__ has run.
template <class T>
T* nativeObject(PyObject* self) {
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

template <class T, class = void>
struct HasWorker : std::false_type {};
template <class T>
struct HasWorker<T, std::void_t<decltype(std::declval<T&>().worker.withdrawCallbacks())>> : std::true_type {};

// The collector is taking `self` apart: its worker calls back no more.
template <class T>
void withdrawCallbacks(PyObject* self) {
    if constexpr (HasWorker<T>::value) {
        if (T* object = nativeObject<T>(self)) object->worker.withdrawCallbacks();
    }
}

// The type set-up for a class whose callback members `Callbacks` hold callables.
template <class T, auto... Callbacks>
py::custom_type_setup collectable() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        if constexpr (HasWorker<T>::value) {
            type->tp_finalize = [](PyObject* self) {
                // Only the collector marks an object finalized before it
                // calls this; a subclass's release calls it too, unmarked,
                // and a plain release keeps its callbacks.
                if (PyObject_GC_IsFinalized(self)) withdrawCallbacks<T>(self);
            };
        }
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
            // Also here: the collector finalizes an object only once, and one
            // that came back from its first collection may be cleared in a
            // second while its worker runs.
            withdrawCallbacks<T>(self);
            if (T* object = nativeObject<T>(self)) (..., (object->*Callbacks).set({}));
            return 0;
        };
    });
}

}  // namespace brenlo::python

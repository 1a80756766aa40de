#pragma once

// Python callables held by native callbacks, which worker threads call, copy
// and drop. Each holder keeps its own reference and knows the interpreter it
// came from: it enters that interpreter, with a thread state of its own, only
// for the call, the copy or the release, and never once the interpreter has
// ended. The garbage collector sees the reference (see garbage_collection.h),
// and a worker calls only into an owner that it has not found (see
// owner_watch.h).

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/guarded.h"
#include "python/interpreter.h"
#include "python/owner_watch.h"

namespace brenlo::python {

// One strong reference to a Python object, which any thread may copy or drop.
class PythonReference {
public:
    // The caller holds the interpreter lock.
    explicit PythonReference(py::handle object);
    PythonReference(const PythonReference& other);
    PythonReference(PythonReference&& other) noexcept;
    PythonReference& operator=(const PythonReference&) = delete;
    PythonReference& operator=(PythonReference&&) = delete;
    ~PythonReference();

    PyObject* get() const { return object_; }
    const Interpreter& home() const { return *home_; }

private:
    std::shared_ptr<const Interpreter> home_;
    PyObject* object_ = nullptr;
};

template <class Function>
class PythonCallable;

// The function object that a callback holds for a Python callable.
template <class Result, class... Args>
class PythonCallable<std::function<Result(Args...)>> {
public:
    explicit PythonCallable(py::handle callable) : reference_(callable) {}

    Result operator()(Args... args) const {
        InterpreterEntry entry(reference_.home());
        // Decided with the interpreter lock held, which the collector holds
        // while it clears the weak references to a cycle it has found: a
        // worker never calls into a cycle that is being cleared. During the
        // call the reference held here keeps the callable, and what it
        // reaches, from being found unreachable.
        if (!entry.reentered() && !ownerCallableOnThisThread()) throw CallbackWithdrawn();
        auto callable = py::reinterpret_borrow<py::object>(reference_.get());
        try {
            py::object result = callable(std::forward<Args>(args)...);
            return result.template cast<Result>();
        } catch (py::error_already_set& error) {
            // Python's own caller gets the exception itself. A worker keeps
            // only its text: the Python error must go while the lock is held.
            if (entry.reentered()) throw;
            throw std::runtime_error(error.what());
        }
    }

    PyObject* object() const { return reference_.get(); }

private:
    PythonReference reference_;
};

// The value of a callback attribute as Python assigns it: what pybind11's own
// conversion accepts (None, any callable), held as a PythonCallable; a plain
// native function of the same shape stays that function.
template <class Function>
struct CallableArgument {
    Function function;
};

template <class Function>
struct PlainFunction;
template <class Result, class... Args>
struct PlainFunction<std::function<Result(Args...)>> {
    using type = Result (*)(Args...);
};

}  // namespace brenlo::python

namespace pybind11::detail {

template <class Function>
class type_caster<brenlo::python::CallableArgument<Function>> {
public:
    PYBIND11_TYPE_CASTER(brenlo::python::CallableArgument<Function>, make_caster<Function>::name);

    bool load(handle source, bool convert) {
        make_caster<Function> plain;
        if (!plain.load(source, convert)) return false;
        Function loaded = cast_op<Function&&>(std::move(plain));
        using Plain = typename brenlo::python::PlainFunction<Function>::type;
        if (!loaded || loaded.template target<Plain>() != nullptr) {
            value.function = std::move(loaded);
        } else {
            value.function = brenlo::python::PythonCallable<Function>(source);
        }
        return true;
    }
};

}  // namespace pybind11::detail

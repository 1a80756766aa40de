#include <pybind11/pybind11.h>

#include "python/bindings.h"
#include "python/interpreter.h"

// The binding library's standard module definition, written out so that the
// builds for 3.10 and 3.11, which cannot serve a sub-interpreter (the binding
// library would take the main interpreter's lock there and hang), refuse one
// before anything else happens. The 3.12 and 3.13 builds declare through
// their definition which sub-interpreters they refuse.
static int pybind11_exec__brenlo(PyObject*);

PYBIND11_PLUGIN_IMPL(_brenlo) {
    PYBIND11_CHECK_PYTHON_VERSION
#if PY_VERSION_HEX < 0x030C0000
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "_brenlo cannot be loaded into a sub-interpreter before Python 3.12");
        return nullptr;
    }
#endif
    try {
        pybind11::detail::ensure_internals();
        static pybind11::detail::slots_array slots = pybind11::detail::init_slots(&pybind11_exec__brenlo);
        static PyModuleDef definition{PyModuleDef_HEAD_INIT, "_brenlo", nullptr, 0, nullptr, slots.data(),
                                      nullptr, nullptr, nullptr};
        return PyModuleDef_Init(&definition);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}

PYBIND11_MODULE_EXEC(_brenlo, module) {
    using namespace brenlo::python;
    module.doc() = "pybind11 parallel processing plugin";
    bindStream(module);
    bindFrame(module);
    bindAVRational(module);
    bindErrorTag(module);
    bindNetwork(module);
    bindNetUtil(module);
    module.attr("__version__") = "0.0.2";
    attachToInterpreter();
}

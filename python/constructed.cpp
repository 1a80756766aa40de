/*
 * Tells, from pybind11's instance layout, whether a Python object of a registered type ever got
 * its native object.
 */
#include "python/constructed.h"

namespace brenlo::python {

bool laidOut(PyObject* instance) {
    const auto* layout = reinterpret_cast<pybind11::detail::instance*>(instance);
    return layout->simple_layout || layout->nonsimple.values_and_holders != nullptr;
}

bool neverConstructed(pybind11::handle source, const std::type_info& type) {
    const auto* info = pybind11::detail::get_type_info(type);
    if (info == nullptr || !PyObject_TypeCheck(source.ptr(), info->type)) return false;
    // An instance not yet laid out has no value pointer to read, so it counts as unmade.
    if (!laidOut(source.ptr())) return true;
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(source.ptr());
    return instance->get_value_and_holder(info).value_ptr() == nullptr;
}

}  // namespace brenlo::python

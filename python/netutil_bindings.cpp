#include <pybind11/stl.h>

#include <new>
#include <string_view>

#include "python/bindings.h"
#include "python/interpreter.h"
#include "netutil/netutil.h"

namespace brenlo::python {
namespace {

// A discovery error may quote bytes of the commands' output that are not
// UTF-8 (an odd interface name); it still reaches Python as RuntimeError.
[[noreturn]] void throwAsRuntimeError(const std::exception& error) {
    std::string_view text = error.what();
    py::object message = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!message) throw py::error_already_set();
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    throw py::error_already_set();
}

}  // namespace

void bindNetUtil(py::module_& module) {
    py::class_<Adapter> adapter(module, "Adapter");
    adapter.def(py::init<>());
    adapter.def_readwrite("name", &Adapter::name);
    adapter.def_readwrite("description", &Adapter::description);
    adapter.def_readwrite("ip_address", &Adapter::ip_address);
    adapter.def_readwrite("gateway", &Adapter::gateway);
    adapter.def_readwrite("broadcast", &Adapter::broadcast);
    adapter.def_readwrite("netmask", &Adapter::netmask);
    adapter.def_readwrite("dns", &Adapter::dns);
    adapter.def_readwrite("mac_address", &Adapter::mac_address);
    adapter.def_readwrite("type", &Adapter::type);
    adapter.def_readwrite("up", &Adapter::up);
    adapter.def_readwrite("dhcp", &Adapter::dhcp);
    adapter.def_readwrite("priority", &Adapter::priority);

    // The records come back by value and are moved into new Adapter objects.
    py::class_<NetUtil> netUtil(module, "NetUtil");
    netUtil.def(py::init<>());
    netUtil.def("getAllAdapters", [](const NetUtil& self) {
        try {
            // Discovery touches no Python object: other threads run while
            // its commands do.
            return withoutInterpreterLock([&] { return self.getAllAdapters(); });
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& error) {
            throwAsRuntimeError(error);
        }
    });
}

}  // namespace brenlo::python

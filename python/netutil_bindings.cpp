#include <pybind11/stl.h>

#include "bindings.h"
#include "netutil.h"

namespace brenlo::python {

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
    // Discovery's errors (the JSON library's derive from std::exception) reach
    // Python as RuntimeError through the standard translation.
    py::class_<NetUtil> netUtil(module, "NetUtil");
    netUtil.def(py::init<>());
    netUtil.def("getAllAdapters", &NetUtil::getAllAdapters);
}

}  // namespace brenlo::python

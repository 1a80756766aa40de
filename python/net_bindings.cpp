#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "net/broadcaster.h"
#include "net/client.h"
#include "net/listener.h"
#include "net/server.h"
#include "python/attributes.h"
#include "python/bindings.h"
#include "python/garbage_collection.h"
#include "python/interpreter.h"
#include "python/lifetime.h"

namespace brenlo::python {

void bindNetwork(py::module_& module) {
    // Server and Listener run a worker: their holder waits for it, without the
    // interpreter lock, before the native object goes. start() may wait for a
    // worker that winds down and stop() for the worker's end: neither holds
    // the interpreter lock meanwhile, which the worker's callbacks need.
    py::class_<Server, WorkerHolder<Server>> server(
        module, "Server", collectable<Server, &Server::serverCallback, &Server::errorCallback>());
    defWorkerInit<Server, const std::string&, int>(server);
    server.def("start", startWorker(&Server::start));
    server.def("stop", withoutInterpreterLock(&Server::stop));
    defCallback(server, "errorCallback", &Server::errorCallback);
    defCallback(server, "serverCallback", &Server::serverCallback);
    defRunning(server);

    // An exchange works on its own copy, so a Client can go at any time.
    py::class_<Client, std::unique_ptr<Client>> client(
        module, "Client", collectable<Client, &Client::errorCallback, &Client::clientCallback>());
    client.def(py::init<const std::string&>());
    client.def("transmit", &Client::transmit);
    client.def("setEndpoint", &Client::setEndpoint);
    defCallback(client, "errorCallback", &Client::errorCallback);
    defCallback(client, "clientCallback", &Client::clientCallback);

    py::class_<Broadcaster, std::unique_ptr<Broadcaster>> broadcaster(
        module, "Broadcaster", collectable<Broadcaster, &Broadcaster::errorCallback>());
    broadcaster.def(py::init<const std::vector<std::string>&>());
    broadcaster.def("send", &Broadcaster::send);
    broadcaster.def("enableLoopback", &Broadcaster::enableLoopback);
    defCallback(broadcaster, "errorCallback", &Broadcaster::errorCallback);

    py::class_<Listener, WorkerHolder<Listener>> listener(
        module, "Listener", collectable<Listener, &Listener::errorCallback, &Listener::listenCallback>());
    defWorkerInit<Listener, const std::vector<std::string>&>(listener);
    listener.def("start", startWorker(&Listener::start));
    listener.def("stop", withoutInterpreterLock(&Listener::stop));
    defRunning(listener);
    defCallback(listener, "errorCallback", &Listener::errorCallback);
    defCallback(listener, "listenCallback", &Listener::listenCallback);
}

}  // namespace brenlo::python

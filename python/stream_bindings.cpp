#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "attributes.h"
#include "bindings.h"
#include "garbage_collection.h"
#include "lifetime.h"
#include "stream.h"

namespace brenlo::python {

void bindStream(py::module_& module) {
    py::class_<Stream, WorkerHolder<Stream>> stream(
        module, "Stream", collectable<Stream, &Stream::finish, &Stream::foolish, &Stream::showError>());
    stream.def(py::init<const std::string&, const std::string&>());
    stream.def("start", &Stream::start);
    defAtomic(stream, "counter", &Stream::counter);
    stream.def_readwrite("last_pts", &Stream::last_pts);
    stream.def_readwrite("detections", &Stream::detections);
    // A live view of the member that keeps the stream alive.
    stream.def_readwrite("frame", &Stream::frame);
    defGuarded(stream, "name", &Stream::name);
    defGuarded(stream, "filename", &Stream::filename);
    defAtomic(stream, "running", &Stream::running);
    stream.def_readwrite("reconnect", &Stream::reconnect);
    defCallback(stream, "finish", &Stream::finish);
    defCallback(stream, "foolish", &Stream::foolish);
    defCallback(stream, "showError", &Stream::showError);
}

void bindErrorTag(py::module_& module) {
    py::enum_<ErrorTag>(module, "ErrorTag")
        .value("UNKOWN_ERROR", UNKOWN_ERROR)
        .value("NULL_EXCEPTION", NULL_EXCEPTION)
        .value("END_OF_FILE", END_OF_FILE)
        .value("NO_SUCH_FILE_OR_DIRECTORY", NO_SUCH_FILE_OR_DIRECTORY)
        .export_values();
}

}  // namespace brenlo::python

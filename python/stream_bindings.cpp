/*
 * Binds Stream, a class that runs a worker, and the ErrorTag enum to Python. Stream's holder,
 * __init__ and start() come from lifetime.h, so a release waits for the worker, and start() is
 * gated by the owner watch that __init__ sets up. ErrorTag's name and __str__ are replaced by
 * functions that raise TypeError for an instance made by __new__ alone, instead of showing
 * pybind11's placeholder.
 */
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "media/stream.h"
#include "python/attributes.h"
#include "python/bindings.h"
#include "python/garbage_collection.h"
#include "python/interpreter.h"
#include "python/lifetime.h"

namespace brenlo::python {

void bindStream(py::module_& module) {
    // Dropping the last reference waits, with the lock released, up to kWorkerWait for the worker;
    // otherwise the worker deletes the Stream itself after its last step.
    py::class_<Stream, WorkerHolder<Stream>> stream(
        module, "Stream", collectable<Stream, &Stream::finish, &Stream::foolish, &Stream::showError>());
    defWorkerInit<Stream, const std::string&, const std::string&>(stream);
    // Does nothing while the collection that found the owner still runs; otherwise Stream::start
    // runs without the interpreter lock.
    stream.def("start", startWorker(&Stream::start));
    defAtomic(stream, "counter", &Stream::counter);
    stream.def_readwrite("last_pts", &Stream::last_pts);
    stream.def_readwrite("detections", &Stream::detections);
    // A live view of the member that keeps the stream alive.
    stream.def_readwrite("frame", &Stream::frame);
    defGuarded(stream, "name", &Stream::name);
    defGuarded(stream, "filename", &Stream::filename);
    defRunning(stream);
    stream.def_readwrite("reconnect", &Stream::reconnect);
    defCallback(stream, "finish", &Stream::finish);
    defCallback(stream, "foolish", &Stream::foolish);
    defCallback(stream, "showError", &Stream::showError);
}

namespace {

// The member's name, as pybind11 gives it; an ErrorTag made by __new__ alone
// holds no value, and pybind11 would name it with its placeholder.
py::str nameOfTag(py::handle tag) {
    if (neverConstructed(tag, typeid(ErrorTag))) throw py::type_error("ErrorTag.__init__() was never called");
    return py::detail::enum_name(tag);
}

}  // namespace

void bindErrorTag(py::module_& module) {
    py::enum_<ErrorTag> tag(module, "ErrorTag");
    tag.value("UNKOWN_ERROR", UNKOWN_ERROR)
        .value("NULL_EXCEPTION", NULL_EXCEPTION)
        .value("END_OF_FILE", END_OF_FILE)
        .value("NO_SUCH_FILE_OR_DIRECTORY", NO_SUCH_FILE_OR_DIRECTORY)
        .export_values();
    py::handle property(reinterpret_cast<PyObject*>(&PyProperty_Type));
    // The property wraps nameOfTag, so reading name on a tag that was never constructed raises
    // TypeError.
    tag.attr("name") = property(py::cpp_function(&nameOfTag, py::name("name"), py::is_method(tag), py::pos_only()));
    tag.attr("__str__") = py::cpp_function(
        [](py::handle self) -> py::str {
            return py::str("{}.{}").format(py::type::handle_of(self).attr("__name__"), nameOfTag(self));
        },
        py::name("__str__"), py::is_method(tag), py::pos_only());
}

}  // namespace brenlo::python

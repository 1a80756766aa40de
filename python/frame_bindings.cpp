#include <pybind11/pybind11.h>

extern "C" {
#include <libavutil/rational.h>
}

#include "media/ffmpeg.h"
#include "media/frame.h"
#include "python/bindings.h"
#include "python/garbage_collection.h"

namespace brenlo::python {
namespace {

// Describes the picture's memory for a buffer view. The view holds its own
// reference to the picture (in the capsule that the inner Py_buffer owns),
// so the pixels stay valid after the Frame moves on to another picture.
py::buffer_info describePicture(const Frame& frame) {
    struct Layout {
        AVFrame* reference = nullptr;
        uint8_t* data = nullptr;
        bool pixels = false;
        Py_ssize_t height = 0, width = 0, stride = 0, samples = 0;
    };
    Layout layout = frame.inspect([](const AVFrame* picture) {
        Layout result;
        if (picture == nullptr) return result;
        result.data = picture->data[0];
        result.pixels = picture->height != 0 || picture->width != 0;
        result.height = picture->height;
        result.width = picture->width;
        result.stride = picture->linesize[0];
        result.samples = static_cast<Py_ssize_t>(int64_t{picture->ch_layout.nb_channels} * picture->nb_samples);
        if (picture->buf[0] != nullptr) result.reference = av_frame_clone(picture);
        return result;
    });
    PicturePtr reference(layout.reference);
    if (layout.data != nullptr && !reference) throw std::bad_alloc();

    auto* view = new Py_buffer{};
    std::unique_ptr<Py_buffer> view_owner(view);
    if (reference) {
        // The owner itself goes into the capsule, so that the view frees its
        // reference as every other holder does (ffmpeg.h).
        auto owner = std::make_unique<PicturePtr>(std::move(reference));
        py::capsule keeper(owner.get(), [](void* held) { delete static_cast<PicturePtr*>(held); });
        owner.release();  // the capsule's now, made without error
        view->obj = keeper.release().ptr();
    }
    Py_ssize_t shape[3];
    Py_ssize_t strides[3];
    view->buf = layout.data;
    view->readonly = 0;
    if (layout.pixels) {
        view->itemsize = 1;
        view->format = const_cast<char*>("B");
        view->ndim = 3;
        shape[0] = layout.height, shape[1] = layout.width, shape[2] = 3;
        strides[0] = layout.stride, strides[1] = 3, strides[2] = 1;
    } else {
        view->itemsize = 4;
        view->format = const_cast<char*>("f");
        view->ndim = 1;
        shape[0] = layout.samples;
        strides[0] = 4;
    }
    view->shape = shape;
    view->strides = strides;
    // buffer_info copies shape and strides, and releases `view` (and so the
    // capsule with the picture reference) when the view is released.
    py::buffer_info info(view_owner.release(), true);
    view->shape = nullptr;
    view->strides = nullptr;
    return info;
}

// A Frame made by __new__ alone has no picture to describe: refused before
// the buffer machinery asks for one.
int getPictureBuffer(PyObject* self, Py_buffer* view, int flags) {
    if (nativeObject<Frame>(self) == nullptr) {
        view->obj = nullptr;
        PyErr_Format(PyExc_TypeError, "%.200s.__init__() was never called", Py_TYPE(self)->tp_name);
        return -1;
    }
    return py::detail::pybind11_getbuffer(self, view, flags);
}

py::custom_type_setup refuseUnmadeBuffers() {
    return py::custom_type_setup(
        [](PyHeapTypeObject* heap_type) { heap_type->as_buffer.bf_getbuffer = &getPictureBuffer; });
}

}  // namespace

void bindFrame(py::module_& module) {
    py::class_<Frame, std::unique_ptr<Frame>>(module, "Frame", py::buffer_protocol(), refuseUnmadeBuffers())
        .def(py::init<>())
        .def(py::init<const Frame&>())
        .def("is_null", &Frame::is_null)
        .def("pts", &Frame::pts)
        .def("width", &Frame::width)
        .def("height", &Frame::height)
        .def("stride", &Frame::stride)
        .def("channels", &Frame::channels)
        .def("mb_samples", &Frame::mb_samples)
        .def_buffer(&describePicture);
}

void bindAVRational(py::module_& module) {
    py::class_<AVRational>(module, "AVRational")
        .def(py::init<>())
        .def_readwrite("num", &AVRational::num)
        .def_readwrite("den", &AVRational::den);
}

}  // namespace brenlo::python

#pragma once

// An instance made by __new__ without __init__ has no native object: pybind11
// would hand its methods raw memory in its place. The casters below leave the
// native side empty for such an instance, so that every method, attribute and
// operation on it fails with pybind11's usual TypeError for incompatible
// arguments and never touches memory that was not constructed.

#include <pybind11/pybind11.h>

#include <typeinfo>

extern "C" {
#include <libavutil/rational.h>
}

#include "media/error.h"
#include "media/frame.h"
#include "media/stream.h"
#include "net/broadcaster.h"
#include "net/client.h"
#include "net/listener.h"
#include "net/server.h"
#include "netutil/netutil.h"

namespace brenlo::python {

// False while pybind11 is still laying out a new instance: its memory is
// zeroed until then, and the collector already tracks it.
bool laidOut(PyObject* instance);

// True for an instance of T's registered type whose native object was never made.
bool neverConstructed(pybind11::handle source, const std::type_info& type);

}  // namespace brenlo::python

namespace pybind11::detail {

template <class T>
class constructed_only_caster : public type_caster_base<T> {
public:
    bool load(handle source, bool convert) {
        unmade_ = brenlo::python::neverConstructed(source, typeid(T));
        return unmade_ || type_caster_base<T>::load(source, convert);
    }

    // Methods take `self` by pointer, where an empty value would pass as None.
    operator T*() {
        if (unmade_) throw reference_cast_error();
        return type_caster_base<T>::operator T*();
    }

private:
    bool unmade_ = false;
};

#define BRENLO_CONSTRUCTED_ONLY(Type) \
    template <>                       \
    class type_caster<Type> : public constructed_only_caster<Type> {};

BRENLO_CONSTRUCTED_ONLY(brenlo::Stream)
BRENLO_CONSTRUCTED_ONLY(brenlo::Frame)
BRENLO_CONSTRUCTED_ONLY(AVRational)
BRENLO_CONSTRUCTED_ONLY(brenlo::Server)
BRENLO_CONSTRUCTED_ONLY(brenlo::Client)
BRENLO_CONSTRUCTED_ONLY(brenlo::Broadcaster)
BRENLO_CONSTRUCTED_ONLY(brenlo::Listener)
BRENLO_CONSTRUCTED_ONLY(brenlo::Adapter)
BRENLO_CONSTRUCTED_ONLY(brenlo::NetUtil)

#undef BRENLO_CONSTRUCTED_ONLY

// The enumeration's own caster, with the same refusal.
template <>
class type_caster<brenlo::ErrorTag> : public type_caster_enum_type<brenlo::ErrorTag> {
public:
    bool load(handle source, bool convert) {
        if (brenlo::python::neverConstructed(source, typeid(brenlo::ErrorTag))) return true;  // left empty
        return type_caster_enum_type<brenlo::ErrorTag>::load(source, convert);
    }
};

}  // namespace pybind11::detail

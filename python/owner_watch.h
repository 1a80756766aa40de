#pragma once

// Whether a worker may still call into its owner's callbacks (Server,
// Listener, Stream), told by a weak reference to the owner's Python object.
//
// The collector clears every weak reference to every object of a cycle it
// has found unreachable before it calls any finalizer and before it clears
// any object of it: whatever the owner's type or a subclass of it defines,
// and in every collection, a revived owner's second one too. Clearing the
// cycle may let go of the interpreter lock (a release that waits for its
// worker), and a worker must never call a callable that is half cleared. So
// a worker calls into its owner only while the reference it was granted with
// still names the owner, decided with the interpreter lock held.
//
// A plain release (no cycle) runs the owner's holder before pybind11 clears
// the owner's weak references: finding the reference alive there, it keeps
// the callbacks callable until the worker has ended.
//
// When the collector clears the reference, the worker is asked to stop, so a
// finalizer that brings the owner back finds it stopped, and the owner gets a
// new reference, for the workers that later start() calls begin and for the
// next collection to clear. Until the collection that found the owner has
// ended, though, the collector may still clear what the owner's callbacks
// reach: a start() meanwhile starts nothing.

#include <pybind11/pybind11.h>

#include "common/worker.h"

namespace brenlo::python {

namespace py = pybind11;

// For __init__: the workers of `owner`, a new object, are granted with a
// watch on it.
void watchNewOwner(py::handle owner, WorkerSlot& worker);

// Before start(): false while the collection that found the owner still
// runs (nothing may start then).
bool readyToStart(WorkerSlot& worker);

// For the owner's holder as it is released: a plain release keeps the
// callbacks callable until the worker has ended.
void keepCallbacksThroughRelease(WorkerSlot& worker);

// On a worker's thread, with the interpreter lock: whether the worker may
// call into its owner. True on any other thread.
bool ownerCallableOnThisThread();

}  // namespace brenlo::python

#include "python/owner_watch.h"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "python/callable.h"

namespace brenlo::python {
namespace {

// Collections that the interpreter has finished: the collector counts one
// once it has cleared its garbage.
Py_ssize_t finishedCollections() {
    Py_ssize_t count = 0;
    for (auto generation : py::module_::import("gc").attr("get_stats")()) {
        count += generation["collections"].cast<Py_ssize_t>();
    }
    return count;
}

// A weak reference to the owner's Python object. Every member but the atomic
// ones is used with the interpreter lock held.
class PythonOwnerWatch final : public OwnerWatch {
public:
    // Workers may be granted with it once more than `armed_after`
    // collections have finished (-1: at once).
    static std::shared_ptr<PythonOwnerWatch> make(PyObject* owner, WorkerSlotHandle slot, Py_ssize_t armed_after) {
        std::shared_ptr<PythonOwnerWatch> watch(new PythonOwnerWatch(owner, std::move(slot), armed_after));
        py::cpp_function cleared([notice = std::weak_ptr<PythonOwnerWatch>(watch)](py::handle) {
            if (auto alive = notice.lock()) alive->cleared();
        });
        watch->reference_.emplace(py::weakref(owner, cleared));
        return watch;
    }

    bool ownerFound() const override { return found_; }

    bool ownerCallable() {
        if (released_ || referenceAlive()) return true;
        // Cleared, its callback still to come (the collector calls the
        // callbacks of other references first): found all the same.
        noticeFound();
        return false;
    }

    bool readyForGrant() {
        if (found_) return false;  // and no new watch could be made
        if (armed_after_ < 0) return true;
        if (finishedCollections() == armed_after_) return false;
        armed_after_ = -1;
        return true;
    }

    void releasing() {
        if (referenceAlive()) released_ = true;
    }

private:
    PythonOwnerWatch(PyObject* owner, WorkerSlotHandle slot, Py_ssize_t armed_after)
        : owner_(owner), slot_(std::move(slot)), armed_after_(armed_after) {}

    // The reference's own target: the owner's plain release runs at a count
    // of 0, which PyWeakref_GetRef() would report as gone.
    bool referenceAlive() const {
        return reinterpret_cast<PyWeakReference*>(reference_->get())->wr_object != Py_None;
    }

    void noticeFound() {
        if (!found_.exchange(true)) slot_.requestStop();
    }

    // The reference's callback: the collector has found the owner, or a
    // release is clearing it.
    void cleared() {
        if (released_) return;  // a plain release keeps the callbacks
        noticeFound();
        // Being released, the owner needs no watch any more. Found by the
        // collector, it is whole until the collector clears it, and may come
        // back: the next workers get a new watch, armed once this collection
        // has ended, so that a later collection finds the owner again.
        if (Py_REFCNT(owner_) == 0) return;
        try {
            slot_.setOwnerWatch(make(owner_, slot_, finishedCollections()));
        } catch (const std::exception&) {
            // The interpreter is ending (its modules have gone): this watch
            // stays, found, and nothing starts any more.
        }
    }

    PyObject* owner_;  // borrowed: whole for as long as the reference is alive
    WorkerSlotHandle slot_;
    std::optional<PythonReference> reference_;
    std::atomic<bool> found_{false};
    std::atomic<bool> released_{false};
    Py_ssize_t armed_after_;
};

std::shared_ptr<PythonOwnerWatch> watchOf(const WorkerSlot& worker) {
    return std::dynamic_pointer_cast<PythonOwnerWatch>(worker.ownerWatch());
}

}  // namespace

void watchNewOwner(py::handle owner, WorkerSlot& worker) {
    worker.setOwnerWatch(PythonOwnerWatch::make(owner.ptr(), worker.handle(), -1));
}

bool readyToStart(WorkerSlot& worker) {
    auto watch = watchOf(worker);
    return !watch || watch->readyForGrant();
}

void keepCallbacksThroughRelease(WorkerSlot& worker) {
    if (auto watch = watchOf(worker)) watch->releasing();
}

bool ownerCallableOnThisThread() {
    auto watch = std::dynamic_pointer_cast<PythonOwnerWatch>(ownerWatchOnThisThread());
    return !watch || watch->ownerCallable();
}

}  // namespace brenlo::python

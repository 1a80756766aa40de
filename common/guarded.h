#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace brenlo {

// The one lock of every Guarded and Callback, held for a few instructions at
// a time, never while anything waits. It is held across fork(), so that a
// child never inherits it taken by a thread that does not exist there.
std::mutex& valueLock();

// A value that Python assigns while a worker thread reads it. Both sides copy
// under a short lock; nothing that could wait for the interpreter lock runs
// while it is held.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T initial) : value_(std::move(initial)) {}

    Guarded(const Guarded& other) : value_(other.load()) {}
    Guarded& operator=(const Guarded&) = delete;

    T load() const {
        std::lock_guard<std::mutex> lock(valueLock());
        return value_;
    }

    void store(T next) {
        {
            std::lock_guard<std::mutex> lock(valueLock());
            std::swap(value_, next);
        }
        // the old value dies here, after the lock is released
    }

private:
    T value_;
};

// Thrown instead of a call of a callback whose owner the host is taking apart
// (see OwnerWatch): the callback was not called.
class CallbackWithdrawn : public std::runtime_error {
public:
    CallbackWithdrawn() : std::runtime_error("callback withdrawn: its object is being collected") {}
};

// A nullable callback that Python assigns while a worker calls it.
//
// The function object sits behind a shared pointer: a caller takes its own
// reference under the lock (no copy of the function, so no interpreter lock is
// needed for it), then calls without any lock. A callback may therefore
// re-assign its own attribute while it runs: the call in progress keeps the
// old function alive until it returns. Whoever drops the last reference
// destroys the function; a function that holds a Python callable takes the
// interpreter lock for that by itself, and no lock of ours is held then.
template <class Function>
class Callback {
public:

    Callback() = default;
    // A copy holds a function object of its own (for a Python callable, a
    // reference of its own), so that every holder counts.
    Callback(const Callback& other) {
        if (auto current = other.snapshot()) function_ = std::make_shared<const Function>(*current);
    }
    Callback& operator=(const Callback&) = delete;

    std::shared_ptr<const Function> snapshot() const {
        std::lock_guard<std::mutex> lock(valueLock());
        return function_;
    }

    // The function as a plain value, for Python to read.
    Function get() const {
        auto current = snapshot();
        return current ? *current : Function();
    }

    void set(Function next) {
        std::shared_ptr<const Function> replacement;
        if (next) replacement = std::make_shared<const Function>(std::move(next));
        {
            std::lock_guard<std::mutex> lock(valueLock());
            std::swap(function_, replacement);
        }
        // the previous function is released after the lock, by `replacement`
    }

    explicit operator bool() const { return static_cast<bool>(snapshot()); }

    // Calls the current function; an empty callback throws std::bad_function_call.
    template <class... Args>
    auto operator()(Args&&... args) const {
        auto current = snapshot();
        if (!current) throw std::bad_function_call();
        return (*current)(std::forward<Args>(args)...);
    }

    // Calls the current function when there is one; true when it was called.
    template <class... Args>
    bool callIfSet(Args&&... args) const {
        auto current = snapshot();
        if (!current) return false;
        (*current)(std::forward<Args>(args)...);
        return true;
    }

private:
    std::shared_ptr<const Function> function_;
};

}  // namespace brenlo

#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/callbacks.h"
#include "common/guarded.h"

namespace brenlo {

// The error of a failed system call: `context` + " : " + the system's text for `err`.
// The context is taken as a plain pointer so that nothing allocates (and
// perhaps touches errno) before the caller's `errno` argument is read.
std::runtime_error systemError(const char* context, int err);
[[noreturn]] void throwSystemError(const char* context, int err);

// Hands a failure that nobody waits for to `error_callback`, or writes it as one
// line to standard output when none is set. What the callback raises leaves
// this function: the caller decides whether it matters.
void reportError(const std::string& prefix, const Callback<TextCallback>& error_callback,
                 const std::exception& error);

// reportError() for worker threads: a report whose callback raises is lost,
// it never ends the worker.
void reportFromWorker(const std::string& prefix, const Callback<TextCallback>& error_callback,
                      const std::exception& error) noexcept;
// The same, to a callback taken from its owner beforehand (empty: standard
// output), for a worker that has let go of its owner.
void reportFromWorker(const std::string& prefix, const std::shared_ptr<const TextCallback>& error_callback,
                      const std::exception& error) noexcept;

}  // namespace brenlo

/*
 * Turns a failed system call into a runtime_error carrying the system's text, and routes error
 * reports to a callback snapshot or, with none set, to one line of output; the worker variants
 * swallow whatever the report itself throws.
 */
#include "net/system_error.h"

#include <stdexcept>
#include <system_error>

#include "common/output.h"

namespace brenlo {

std::runtime_error systemError(const char* context, int err) {
    // system_category() gives strerror's text without its shared buffer.
    return std::runtime_error(std::string(context) + " : " + std::system_category().message(err));
}

void throwSystemError(const char* context, int err) {
    throw systemError(context, err);
}

namespace {

void report(const std::string& prefix, const std::shared_ptr<const TextCallback>& error_callback,
            const std::exception& error) {
    // The prefix is joined with no separator, so it must carry its own spacing.
    std::string text = prefix + error.what();
    if (error_callback) {
        (*error_callback)(text);
    } else {
        writeLine(text);
    }
}

}  // namespace

void reportError(const std::string& prefix, const Callback<TextCallback>& error_callback,
                 const std::exception& error) {
    // The snapshot is taken once here, so the same callback serves the whole report.
    report(prefix, error_callback.snapshot(), error);
}

void reportFromWorker(const std::string& prefix, const Callback<TextCallback>& error_callback,
                      const std::exception& error) noexcept {
    reportFromWorker(prefix, error_callback.snapshot(), error);
}

void reportFromWorker(const std::string& prefix, const std::shared_ptr<const TextCallback>& error_callback,
                      const std::exception& error) noexcept {
    try {
        report(prefix, error_callback, error);
    } catch (const std::exception&) {
    }
}

}  // namespace brenlo

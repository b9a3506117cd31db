#pragma once
// What the search's threads write out of an error that may be a template's:
// its text, taken inside a new sandbox, and its traceback, read from the
// interpreter's own records without running any of the error's code or the
// line cache's. One form for the worker's report of a failed run and for
// every log line of the search's threads that shows a traceback.

#include "api.hpp"
#include "entry/step_locks.hpp"

namespace brindlecap::search {

// The text of a value the template made (its error, its exit code), taken
// inside the sandbox, as the value's own __str__, __repr__ or attributes are
// template code; always an exact text (a str subclass's own copy), which
// nothing of the template's runs on when it is written out later, and cut,
// as it goes to the log and the status.
template <class F>
nb::object template_text(F&& text) {
    try {
        return in_sandbox([&]() -> nb::object {
            nb::object t = text();
            if (!PyUnicode_Check(t.ptr())) return nb::str("<unprintable>");
            return bp::cut_text(t);
        });
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        return nb::str("<unprintable>");
    }
}

// The error's own text (str(err)) taken as template_text takes it.
nb::object error_text(nb::handle err);

// The traceback of an error as the log shows it ("Traceback (most recent
// call last):", a file, line and function per frame with the line's source,
// then the type's name and `text`). A line is the line cache's where it
// already holds it as the cache itself writes it, else read from the
// frame's file where that is a regular file of at most 4 MiB and none of the
// agent's own; outside a template step only. No code of the error's class
// runs, nor any of the line cache's, and the cache is left as it is; its
// chain (__cause__, __context__) is left out. The last 50 frames at most.
nb::str traceback_lines(nb::handle err, nb::handle text);

// Resolves, once, the folder of the package's own sources, whose lines a
// report shows (the test of the agent's own files is asked only below it),
// and takes the test of the agent's own names itself (the native one, which
// holds its own copies of the names): what a report asks is decided by what
// was held before any template ran, never by a module attribute read later.
// Called as the module loads, before any template runs.
void resolve_package_sources();

// logger.<level>("%s", message) where message is `first`, a new line and the
// error's traceback (traceback_lines, with `text` or else error_text): the
// log line a handler writes out as it is, with nothing of the error's left
// to format (no exc_info, whose rendering runs the line cache's loaders).
// Nothing is rendered when the logger would drop the line.
void log_traceback(nb::handle logger, const char* level, nb::handle first, nb::handle err,
                   nb::handle text = nb::handle());
inline void log_traceback(nb::handle logger, const char* level, const char* first, nb::handle err) {
    log_traceback(logger, level, nb::str(first), err);
}

}  // namespace brindlecap::search

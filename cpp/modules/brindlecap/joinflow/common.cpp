// brindlecap.joinflow: shared helpers.

#include "common.hpp"

#include "brindlecap/py/imports.hpp"

namespace brindlecap::joinflow {

namespace {
// Filled by set_module(), which has to run before global(), config() or log() look anything up
// through module().
Held g_module;
}

const char* keep(std::string text) {
    // A deque leaves its elements where they are on push_back, so pointers handed out earlier stay
    // valid. A vector would move the strings as it grows, and short ones hold their characters
    // inside the object. Nothing is removed, and equal texts are stored again.
    static std::deque<std::string> kept;
    kept.push_back(std::move(text));
    return kept.back().c_str();
}

nb::handle module() { return g_module.get(); }
void set_module(nb::handle m) { g_module.set(m); }

void log(const char* level, const char* fmt, std::initializer_list<nb::handle> args) {
    nb::object logger = global("logger");
    nb::list call_args;
    // The format and its arguments go to the logger apart, so the logger fills in the `%s` places
    // itself.
    call_args.append(nb::str(fmt));
    for (nb::handle a : args) call_args.append(a);
    brindlecap::py::log_call(logger, level, nb::tuple(call_args));
}

// `defaults` holds the values of the names after the first `required`: login has two names, one
// required and one default.
void def(nb::module_& m, const char* name, std::initializer_list<const char*> names, int required,
         nb::tuple defaults, Body body, const char* doc, Missing missing) {
    // The initializer_list's array ends with this call, while the lambda lives on with the
    // function. Only the pointers are copied, so the names, like `name` and `doc`, must be
    // literals or otherwise outlive the module.
    std::vector<const char*> kept(names);
    bind_function(
        m, name,
        [name, kept, required, defaults, body, missing, doc](nb::args args,
                                                             nb::kwargs kwargs) -> nb::object {
            // A missing required argument is reported with every argument
            // counted, keywords included, as the interpreter's parser does;
            // a keyword the function does not take is reported as such
            // first, with the call's signature (its doc's first line, the
            // return annotation left off), as search() reports one.
            bool known = true;
            for (auto [k, v] : kwargs) {
                bool found = false;
                for (const char* n : kept) found |= nb::str(n).equal(k);
                if (!found && doc != nullptr) {
                    std::string signature(doc);
                    signature = signature.substr(0, signature.find('\n'));
                    // When " -> " is not found, find() gives npos and substr() keeps the whole
                    // line.
                    signature = signature.substr(0, signature.find(" -> "));
                    raise(TypeError(), Message() << name << "() got an unexpected keyword argument "
                                                 << Repr{k} << "; " << signature.c_str());
                }
                // Reached with an unknown keyword only when there is no `doc`; the count check
                // below is then skipped and bind_arguments() gets the call as it is.
                known &= found;
            }
            if (known && args.size() <= kept.size()) {
                // Positional arguments fill the names from the left, so only those from
                // args.size() on can be missing. login(bootstrap_runtime=True) has no positional
                // and one keyword: private_key is not found, and the text reads "login() takes at
                // least 1 positional argument (1 given)", followed by the sentence from missing().
                for (int i = (int)args.size(); i < required; ++i) {
                    if (kwargs.contains(kept[(std::size_t)i])) continue;
                    int total = (int)kept.size();
                    Message said;
                    said << name << "() takes " << (total == required ? "exactly" : "at least")
                         << " " << (long long)required << " positional argument"
                         << (required == 1 ? "" : "s") << " (" << (args.size() + kwargs.size())
                         << " given)";
                    if (missing) said << ". " << missing();
                    raise(TypeError(), said);
                }
            }
            Bound bound;
            // The names are passed as a braced list, whose length is fixed in the source, so each
            // count from one to four has its own case.
            switch (kept.size()) {
                case 1:
                    bound = bind_arguments(name, {kept[0]}, required, defaults, args, kwargs);
                    break;
                case 2:
                    bound =
                        bind_arguments(name, {kept[0], kept[1]}, required, defaults, args, kwargs);
                    break;
                case 3:
                    bound = bind_arguments(name, {kept[0], kept[1], kept[2]}, required, defaults,
                                           args, kwargs);
                    break;
                case 4:
                    bound = bind_arguments(name, {kept[0], kept[1], kept[2], kept[3]}, required,
                                           defaults, args, kwargs);
                    break;
                default:
                    bound = bind_arguments(name, {}, required, defaults, args, kwargs);
            }
            return body(bound);
        },
        doc);
}

void def0(nb::module_& m, const char* name, std::function<nb::object()> body, const char* doc) {
    bind_function(
        m, name,
        [name, body](nb::args args, nb::kwargs kwargs) -> nb::object {
            // Keywords count as well: a call with one positional and one keyword is refused with
            // "(2 given)".
            std::size_t n = args.size() + kwargs.size();
            if (n != 0) {
                raise(TypeError(), Message()
                                       << name << "() takes no arguments (" << n << " given)");
            }
            return body();
        },
        doc);
}

nb::object take_kw(nb::kwargs& kwargs, const char* name, nb::handle default_value) {
    nb::str key(name);
    if (kwargs.contains(key)) {
        // Owned before the entry is deleted, as the dict may hold the last reference. An explicit
        // None is returned as None, not replaced by the default.
        nb::object v = kwargs[key];
        PyDict_DelItem(kwargs.ptr(), key.ptr());
        return v;
    }
    return nb::borrow(default_value);
}

nb::object path_join(nb::handle a, nb::handle b) { return call_cached("os.path.join", a, b); }
nb::object realpath(nb::handle p) { return call_cached("os.path.realpath", p); }
nb::object expanduser(nb::handle p) { return call_cached("os.path.expanduser", p); }
bool path_exists(nb::handle p) { return nb::cast<bool>(call_cached("os.path.exists", p)); }

nb::object with_file(nb::object f, const std::function<nb::object(nb::handle)>& fn) {
    nb::object result;
    try {
        result = fn(f);
    } catch (...) {
        // python_error has already taken the Python error out of the interpreter, so close() can
        // run before the rethrow. If close() raises too, its error is the one that leaves.
        f.attr("close")();
        throw;
    }
    // Kept outside the try so that a failing close() is not followed by a second one. Buffered
    // text may be written only here, so a full disk can show up at this line, and the result is
    // then dropped.
    f.attr("close")();
    return result;
}

nb::object read_text_file(nb::handle path) {
    // Text mode turns `\r\n` into `\n`, and bytes that are not valid UTF-8 raise
    // UnicodeDecodeError.
    return with_file(call_cached("io.open", path, "r", nb::arg("encoding") = "utf-8"),
                     [](nb::handle f) { return f.attr("read")(); });
}

// The agent's own JSON files (the synced manifest), read only when they are
// regular files: a FIFO at that name would keep the read waiting for good.
nb::object read_json_file(nb::handle path) {
    return call_cached("json.loads",
                       call_cached("brindlecap._local_state_permissions.read_private_text", path));
}

void write_all(nb::handle fd, nb::handle data) {
    nb::object write = os().attr("write");
    // Slicing a memoryview copies nothing, so the rest of a large buffer is passed on cheaply
    // after a short write.
    nb::object view = call_cached("builtins.memoryview", data);
    while (nb::len(view) > 0) {
        Py_ssize_t n = nb::cast<Py_ssize_t>(write(fd, view));
        // With 10 bytes and a first write of 4, the view becomes bytes 4 to 10 and the loop goes
        // on with 6. Empty data makes no write at all; an error midway leaves the earlier bytes
        // written.
        view = view[nb::slice(n, (Py_ssize_t)nb::len(view), (Py_ssize_t)1)];
    }
}

// KeyboardInterrupt and SystemExit derive from BaseException alone and give false, so handlers
// that test this rethrow them instead of logging them away.
bool is_ordinary(nb::python_error& e) { return e.matches(PyExc_Exception); }

}  // namespace brindlecap::joinflow

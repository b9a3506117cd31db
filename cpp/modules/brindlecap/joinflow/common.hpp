// Shared pieces of brindlecap.joinflow: the module object, argument binding
// with the interpreter's own messages, and the logger.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/xsec.hpp"

namespace brindlecap::joinflow {

namespace nb = nanobind;
using namespace brindlecap::py;
using namespace brindlecap::py::xsec;
using Bound = std::vector<nb::object>;

// The module object, held for the life of the process.
nb::handle module();
void set_module(nb::handle m);

// A module global read at call time (configure, register and friends rebind
// or mutate these; a test may replace a helper).
inline nb::object global(const char* name) { return module_global(module(), name); }
inline nb::dict config() { return nb::borrow<nb::dict>(global("_config")); }

// logger.<level>(fmt, *args) through the module's logger.
void log(const char* level, const char* fmt, std::initializer_list<nb::handle> args = {});

// A function bound with positional-or-keyword parameters `names` (the first
// `required` required), refused with the interpreter's argument messages.
// `missing` (when given) adds a sentence to the refusal of a call without a
// required argument: what the argument is and where it is found.
using Body = std::function<nb::object(Bound&)>;
using Missing = std::function<nb::object()>;
void def(nb::module_& m, const char* name, std::initializer_list<const char*> names, int required,
         nb::tuple defaults, Body body, const char* doc, Missing missing = {});
// A function that takes no arguments.
void def0(nb::module_& m, const char* name, std::function<nb::object()> body, const char* doc);

// A string kept for the life of the process (signatures and docstrings that
// function records point at).
const char* keep(std::string text);

// Binds `f` as module function `name`; the first paragraph of `doc` is its
// signature (the function's documentation begins with it), the rest its text.
template <class F>
void bind_function(nb::module_& m, const char* name, F&& f, const char* doc) {
    std::string d(doc);
    std::size_t cut = d.find("\n\n");
    const char* sig = keep("def " + d.substr(0, cut));
    if (cut == std::string::npos) {
        m.attr(name) =
            nb::cpp_function(std::forward<F>(f), nb::name(name), nb::scope(m), nb::sig(sig));
    } else {
        m.attr(name) = nb::cpp_function(std::forward<F>(f), nb::name(name), nb::scope(m),
                                        nb::sig(sig), keep(d.substr(cut + 2)));
    }
}

// Pops a keyword-only argument from kwargs (default when absent).
nb::object take_kw(nb::kwargs& kwargs, const char* name, nb::handle default_value);

// os.path helpers used throughout.
nb::object path_join(nb::handle a, nb::handle b);
nb::object realpath(nb::handle p);
nb::object expanduser(nb::handle p);
bool path_exists(nb::handle p);

// Files: `fn(f)` on the open file object `f`, closed afterwards whatever
// happens; the whole UTF-8 text of a file; its JSON value.
nb::object with_file(nb::object f, const std::function<nb::object(nb::handle)>& fn);
nb::object read_text_file(nb::handle path);
// Writes all of the bytes `data` to the descriptor `fd` (os.write may write less).
void write_all(nb::handle fd, nb::handle data);
nb::object read_json_file(nb::handle path);

// The ordinary exception family (Exception and subclasses).
bool is_ordinary(nb::python_error& e);

// Registration of each file's functions, called by module.cpp in the order of
// the module's top-level code.
void bind_loader(nb::module_& m);
void bind_legacy(nb::module_& m);
void bind_manifest(nb::module_& m);
void bind_verified(nb::module_& m);
void bind_backtester(nb::module_& m);
void bind_records(nb::module_& m);
void bind_settings(nb::module_& m);
void bind_texts(nb::module_& m);
void bind_support(nb::module_& m);
void bind_wallet(nb::module_& m);
void bind_sync_manager(nb::module_& m);
void bind_runtime(nb::module_& m);
void bind_entry_points(nb::module_& m);

// C++ entry points shared between files.
nb::object sha256_file(nb::handle path);
nb::object read_manifest(nb::handle data_dir);
nb::object manifest_files(nb::handle manifest);
nb::list runtime_module_entries(nb::handle manifest);
nb::object load_manifest_runtime_module(nb::handle data_dir, nb::handle module_name,
                                        nb::handle expected_sha256, nb::handle manifest);
nb::object load_per_era_backtester(nb::handle data_dir);
nb::object canonical_data_dir(nb::handle data_dir);
nb::object back_up_wallet_key(nb::handle data_dir, nb::handle key);
// Whether two key texts name the same key; the backup that keeps `key`, or none.
bool same_wallet_key(nb::handle a, nb::handle b);
nb::object find_wallet_backup(nb::handle data_dir, nb::handle key);
nb::object safe_named_universe(nb::handle value);
// A named universe is a folder name of the data directory: what most file
// systems allow for one path component.
constexpr long long kMaxNamedUniverseBytes = 255;

}  // namespace brindlecap::joinflow

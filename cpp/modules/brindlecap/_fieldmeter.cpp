// Bounded in-memory anomaly recorder: registered call sites with stable ids,
// bounded rings that refuse (and count) the newest report when full, and
// credential-like tag values stored redacted. No clock, no thread, no I/O.
#include <initializer_list>
#include <string>
#include <utility>

#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/gatesupport.hpp"

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace nb = nanobind;

namespace {

constexpr const char* kSensitive[] = {"api_key",  "apikey",      "auth",   "authorization",
                                      "bearer",   "credential",  "dsn",    "jwt",
                                      "password", "private_key", "secret", "token"};

// The module, owned; its level enum, records and formatting dict are read
// from it at call time.
bp::Held g_module;
nb::object mod_global(const char* name) { return bp::module_global(g_module.get(), name); }

// The record, formatting and level classes as made at import: while the
// module still names them, a report builds its record, renders its message
// and takes a level given as one of its members directly.
bp::Held g_record_class, g_format_values, g_severity;

bool less_than(nb::handle a, long long b) { return bp::compare(a, nb::int_(b), Py_LT); }
bool greater_equal(nb::handle a, nb::handle b) { return bp::compare(a, b, Py_GE); }

nb::object stable_call_site_id(nb::handle component, nb::handle name, nb::handle file,
                               nb::handle line) {
    nb::object line_int = gs::to_int(line);
    bp::Message key;
    key.str(component).lit("\\0").str(name).lit("\\0").str(file).lit("\\0").str(line_int);
    nb::object encoded = key.build().attr("encode")("utf-8");
    nb::object digest = mod_global("sha256")(encoded).attr("digest")();
    nb::bytes raw = nb::borrow<nb::bytes>(digest);
    const unsigned char* d = reinterpret_cast<const unsigned char*>(raw.c_str());
    unsigned long v = (static_cast<unsigned long>(d[0]) << 24) |
                      (static_cast<unsigned long>(d[1]) << 16) |
                      (static_cast<unsigned long>(d[2]) << 8) | static_cast<unsigned long>(d[3]);
    return nb::int_(static_cast<long long>(v & 2147483647UL));
}

// Whether a key's text names a credential. An ASCII key is lower-cased and
// searched in place (the interpreter's lower-casing of ASCII text maps A-Z
// only); any other key is lower-cased by the interpreter, whose case mapping
// can turn a non-ASCII letter into an ASCII one.
bool sensitive_key(nb::handle text) {
    PyObject* t = text.ptr();
    if (PyUnicode_IS_ASCII(t)) {
        const char* data = static_cast<const char*>(PyUnicode_DATA(t));
        std::string lower(data, static_cast<std::size_t>(PyUnicode_GET_LENGTH(t)));
        for (char& ch : lower)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        for (const char* part : kSensitive)
            if (lower.find(part) != std::string::npos) return true;
        return false;
    }
    nb::object lower = text.attr("lower")();
    for (const char* part : kSensitive)
        if (bp::contains(lower, nb::str(part))) return true;
    return false;
}

nb::dict clean_tags(nb::handle tags) {
    nb::dict out;
    if (tags.is_none() || !gs::truthy(tags)) return out;
    auto put = [&out](nb::handle key, nb::handle value) {
        nb::str text = bp::str_of(key);
        if (sensitive_key(text))
            out[text] = BRINDLECAP_GS_NAME("<redacted>");
        else
            out[text] = value;
    };
    if (PyDict_CheckExact(tags.ptr())) {
        // A plain dict whose keys are all exact text is walked in place: the
        // text form of such a key is the key itself, and neither the key test
        // nor the store runs interpreter code that could change the dict.
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        bool all_text = true;
        while (PyDict_Next(tags.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) {
                all_text = false;
                break;
            }
            put(key, value);
        }
        if (all_text) return out;
        // Otherwise in its iteration order, as its items() gives it; the
        // items are held while their keys are converted.
        PyDict_Clear(out.ptr());
        nb::list items = nb::steal<nb::list>(PyDict_Items(tags.ptr()));
        if (!items.is_valid()) throw nb::python_error();
        for (nb::handle item : items)
            put(PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1));
        return out;
    }
    for (nb::handle item : tags.attr("items")()) {
        nb::object pair = nb::borrow(item);
        put(nb::object(pair[0]), nb::object(pair[1]));
    }
    return out;
}

// A template whose replacement fields are all plain names ("{rows}") and
// which has no other brace, rendered as format_map renders it over a plain
// dict of text keys: each field becomes format(value, "") of the value
// `lookup(name)` finds (a borrowed reference, or null when the name is
// absent, which leaves the field its own placeholder). Returns an invalid
// object for any other template, which format_map then renders.
template <typename Lookup>
nb::object render_plain_fields(nb::handle template_, Lookup&& lookup) {
    PyObject* t = template_.ptr();
    if (!PyUnicode_CheckExact(t) || !PyUnicode_IS_ASCII(t)) return nb::object();
    const char* text = static_cast<const char*>(PyUnicode_DATA(t));
    const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(t));
    auto name_char = [](char ch, bool first) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' ||
               (!first && ch >= '0' && ch <= '9');
    };
    // ASCII runs are assembled as bytes; a shown value of other text is
    // kept as it is, between the runs, and the pieces joined at the end.
    std::string out;
    out.reserve(n + 64);
    // The list of pieces is made only for a first piece of other text.
    nb::object pieces;
    auto keep = [&](nb::handle piece) {
        if (!pieces.is_valid()) pieces = nb::steal(PyList_New(0));
        if (!pieces.is_valid() || PyList_Append(pieces.ptr(), piece.ptr()) < 0)
            throw nb::python_error();
    };
    auto flush = [&] {
        keep(nb::str(out.data(), out.size()));
        out.clear();
    };
    std::size_t literal = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (text[i] == '}') return nb::object();
        if (text[i] != '{') continue;
        std::size_t end = i + 1;
        while (end < n && name_char(text[end], end == i + 1)) ++end;
        if (end == i + 1 || end >= n || text[end] != '}') return nb::object();
        out.append(text + literal, i - literal);
        nb::str name(text + i + 1, end - i - 1);
        PyObject* value = lookup(name);
        if (value) {
            nb::object shown = nb::steal(PyObject_Format(value, BRINDLECAP_GS_NAME("").ptr()));
            if (!shown.is_valid()) throw nb::python_error();
            PyObject* s = shown.ptr();
            if (PyUnicode_READY(s) < 0) throw nb::python_error();
            if (PyUnicode_IS_ASCII(s)) {
                out.append(static_cast<const char*>(PyUnicode_DATA(s)),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)));
            } else {
                flush();
                keep(shown);
            }
        } else {
            if (PyErr_Occurred()) throw nb::python_error();
            out.append(text + i, end + 1 - i);
        }
        literal = end + 1;
        i = end;
    }
    out.append(text + literal, n - literal);
    if (!pieces.is_valid()) return nb::str(out.data(), out.size());
    flush();
    return BRINDLECAP_GS_NAME("").attr("join")(pieces);
}

// `values` a plain dict: its entries by key.
PyObject* dict_entry(nb::handle values, nb::handle name) {
    return PyDict_GetItemWithError(values.ptr(), name.ptr());
}

// `template_` rendered over a mapping: format_map over `values()` made into
// a _FormatValues, or, while the module's _FormatValues is the one made at
// import and `plain` holds (the mapping would be a plain dict), the plain
// fields read through `lookup`. Any error of the class Exception leaves the
// template unchanged.
template <typename Lookup, typename Values>
nb::object render(nb::handle template_, bool plain, Lookup&& lookup, Values&& values) {
    try {
        if (plain && g_format_values.is(mod_global("_FormatValues"))) {
            nb::object rendered = render_plain_fields(template_, lookup);
            if (rendered.is_valid()) return rendered;
        }
        nb::object mapping = mod_global("_FormatValues")(values());
        return template_.attr("format_map")(mapping);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::borrow(template_);
    }
}

nb::object render_message(nb::handle template_, nb::handle values) {
    return render(
        template_, PyDict_CheckExact(values.ptr()),
        [&](nb::handle name) { return dict_entry(values, name); },
        [&] { return nb::borrow(values); });
}

// Severity(level). An enum called with one of its own members returns that
// member, so a member of the enum made at import is its own level while the
// module still names that enum.
nb::object severity_of(nb::handle level) {
    nb::object cls = mod_global("Severity");
    if (g_severity.is(cls) && Py_TYPE(level.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr()))
        return nb::borrow(level);
    return cls(level);
}

nb::object lookup_site(nb::handle self, nb::handle call_site_id) {
    nb::object sites = self.attr(BRINDLECAP_GS_NAME("_call_sites"));
    nb::object key = gs::to_int(call_site_id);
    PyObject* site = PyDict_GetItemWithError(sites.ptr(), key.ptr());
    if (site) return nb::borrow(site);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object lookup_error = bp::make_exception(bp::KeyError(), key);
    bp::raise_from(bp::KeyError(),
                   bp::Message().lit("unknown call_site_id ").str(call_site_id).build(),
                   lookup_error);
}

nb::object text_or_empty(nb::handle v) {
    if (v.is_none()) return nb::str("");
    return bp::str_of(v);
}

// The number of records a ring holds: a list's own size, len() of anything
// else put in its place.
Py_ssize_t ring_size(nb::handle ring) {
    if (PyList_Check(ring.ptr())) return PyList_GET_SIZE(ring.ptr());
    return static_cast<Py_ssize_t>(nb::len(ring));
}

// A full lane counts the report as dropped.
bool drop_if_full(nb::handle self, nb::handle ring) {
    nb::object capacity = self.attr(BRINDLECAP_GS_NAME("ring_capacity"));
    if (!greater_equal(nb::int_(ring_size(ring)), capacity)) return false;
    nb::handle dropped = BRINDLECAP_GS_NAME("_dropped_count");
    self.attr(dropped) = gs::add(self.attr(dropped), nb::int_(1));
    return true;
}

// Drops the report when the lane is full; for a list ring the check and the
// append run with no interpreter code in between, so concurrent reporters
// never overfill it.
bool append_or_drop(nb::handle self, nb::handle ring, nb::handle record) {
    if (drop_if_full(self, ring)) return false;
    if (!PyList_Check(ring.ptr())) {
        ring.attr("append")(record);
        return true;
    }
    if (PyList_Append(ring.ptr(), record.ptr()) < 0) throw nb::python_error();
    return true;
}

nb::list take_all(nb::handle self, bool clear) {
    nb::list all;
    for (nb::handle ring : self.attr("_rings")) {
        if (!PyList_Check(ring.ptr())) {
            for (nb::handle record : ring) all.append(record);
            if (clear) ring.attr("clear")();
            continue;
        }
        Py_ssize_t n = PyList_GET_SIZE(ring.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) all.append(nb::handle(PyList_GET_ITEM(ring.ptr(), i)));
        if (clear && PyList_SetSlice(ring.ptr(), 0, n, nullptr) < 0) throw nb::python_error();
    }
    all.attr("sort")(nb::arg("key") = bp::call("operator.attrgetter", "epoch_ns"));
    return all;
}

}  // namespace

BRINDLECAP_MODULE(_fieldmeter, m) {
    g_module.set(m);
    m.doc() =
        "Bounded SDK-local telemetry primitives.\n\n"
        "The installable package must not import the repository-only telemetry package.\n"
        "Simulator-engine code uses this module for local, in-memory, off-path telemetry\n"
        "when it runs inside the installed package.";
    m.attr("Mapping") = bp::resolve("collections.abc.Mapping");
    m.attr("dataclass") = bp::resolve("dataclasses.dataclass");
    m.attr("field") = bp::resolve("dataclasses.field");
    m.attr("IntEnum") = bp::resolve("enum.IntEnum");
    m.attr("sha256") = bp::resolve("hashlib.sha256");
    m.attr("Any") = bp::resolve("typing.Any");

    nb::list members;
    for (auto [name, value] : {std::pair{"TRACE", 5},
                               {"DEBUG", 10},
                               {"INFO", 20},
                               {"WARN", 30},
                               {"ERROR", 40},
                               {"CRITICAL", 50}})
        members.append(nb::make_tuple(name, value));
    nb::object severity = bp::make_enum(m, "Severity", bp::resolve("enum.IntEnum"), members);
    m.attr("Severity") = severity;
    g_severity.set(severity);

    nb::handle int_t = reinterpret_cast<PyObject*>(&PyLong_Type);
    nb::handle str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    nb::handle float_t = reinterpret_cast<PyObject*>(&PyFloat_Type);
    bp::DataclassOptions frozen;
    frozen.frozen = true;
    nb::object call_site = bp::make_dataclass(
        m, "CallSite",
        {bp::field("call_site_id", int_t), bp::field("component", str_t), bp::field("name", str_t),
         bp::field("description", str_t), bp::field("message_template", str_t),
         bp::field("value_unit", str_t), bp::field("severity_default", severity),
         bp::field("file", str_t), bp::field("line", int_t),
         bp::field("tag_keys", nb::str("tuple[str, ...]"), nb::tuple())},
        frozen);
    m.attr("CallSite") = call_site;
    nb::object record = bp::make_dataclass(
        m, "AnomalyRecord",
        {bp::field("call_site_id", int_t), bp::field("component", str_t), bp::field("name", str_t),
         bp::field("description", str_t), bp::field("rendered_message", str_t),
         bp::field("value_unit", str_t), bp::field("severity", severity), bp::field("file", str_t),
         bp::field("line", int_t), bp::field("epoch_ns", int_t), bp::field("value", float_t),
         bp::field("reason", str_t), bp::field("group_id", str_t, nb::str("")),
         bp::field("log_id", str_t, nb::str("")),
         bp::field_factory("tags", nb::str("Mapping[str, Any]"),
                           reinterpret_cast<PyObject*>(&PyDict_Type)),
         bp::field("message_template", nb::str("str | None"), nb::none())},
        frozen);
    m.attr("AnomalyRecord") = record;
    g_record_class.set(record);

    nb::list parts;
    for (const char* p : kSensitive) parts.append(nb::str(p));
    m.attr("_SENSITIVE_TAG_KEY_PARTS") = nb::tuple(parts);

    // _FormatValues: a dict whose missing keys render as their own placeholder.
    {
        nb::handle scope = bp::scope_named(m, "_FormatValues");
        nb::dict ns;
        ns["__missing__"] = bp::method_in(
            scope, "__missing__",
            [](nb::handle, nb::handle key) {
                return bp::Message().lit("{").str(key).lit("}").build();
            },
            nb::arg("key").none());
        nb::object cls = bp::make_class(
            m, "_FormatValues",
            nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyDict_Type))), ns);
        m.attr("_FormatValues") = cls;
        g_format_values.set(cls);
    }

    m.def(
        "_stable_call_site_id",
        [](nb::handle component, nb::handle name, nb::handle file, nb::handle line) {
            return stable_call_site_id(component, name, file, line);
        },
        nb::kw_only(), nb::arg("component").none(), nb::arg("name").none(), nb::arg("file").none(),
        nb::arg("line").none());
    m.def("_clean_tags", &clean_tags, nb::arg("tags").none());
    m.def("_render_message", &render_message, nb::arg("template").none(), nb::arg("values").none());

    // ---------------------------------------------------------------- TelemetryRuntime
    nb::handle scope = bp::scope_named(m, "TelemetryRuntime");
    nb::dict ns;
    ns["__init__"] = bp::method_in(
        scope, "__init__",
        [](nb::handle self, nb::handle component, nb::handle lanes, nb::handle ring_capacity,
           nb::handle window_ns) {
            if (component.is_none() || !gs::truthy(component))
                bp::raise(bp::ValueError(), "component is required");
            if (less_than(lanes, 1)) bp::raise(bp::ValueError(), "lanes must be >= 1");
            if (less_than(ring_capacity, 1))
                bp::raise(bp::ValueError(), "ring_capacity must be >= 1");
            if (less_than(window_ns, 1)) bp::raise(bp::ValueError(), "window_ns must be >= 1");
            nb::object lanes_int = gs::to_int(lanes);
            nb::object capacity_int = gs::to_int(ring_capacity);
            nb::object window_int = gs::to_int(window_ns);
            self.attr("component") = component;
            self.attr("lanes") = lanes_int;
            self.attr("ring_capacity") = capacity_int;
            self.attr("window_ns") = window_int;
            self.attr("_call_sites") = nb::dict();
            self.attr("_call_site_names") = nb::dict();
            nb::list rings;
            long long n = bp::int64_of(lanes_int, "lanes");
            for (long long i = 0; i < n; ++i) rings.append(nb::list());
            self.attr("_rings") = rings;
            self.attr("_dropped_count") = nb::int_(0);
        },
        nb::kw_only(), nb::arg("component").none(), nb::arg("lanes").none() = 1,
        nb::arg("ring_capacity").none() = 1024,
        nb::arg("window_ns").none() = nb::int_(60000000000LL));

    ns["register_call_site"] = bp::method_in(
        scope, "register_call_site",
        [](nb::handle self, nb::handle name, nb::handle description, nb::handle message_template,
           nb::handle file, nb::handle line, nb::handle value_unit, nb::handle severity_default,
           nb::handle tag_keys) -> nb::object {
            nb::object names = self.attr("_call_site_names");
            PyObject* known = PyDict_GetItemWithError(names.ptr(), name.ptr());
            if (known) return nb::borrow(known);
            if (PyErr_Occurred()) throw nb::python_error();
            nb::object line_int = gs::to_int(line);
            nb::object component = self.attr("component");
            nb::object id = stable_call_site_id(component, name, file, line_int);
            nb::list keys;
            for (nb::handle k : tag_keys) keys.append(bp::str_of(k));
            nb::object site =
                mod_global("CallSite")(id, component, name, description, message_template,
                                       value_unit, mod_global("Severity")(severity_default),
                                       bp::str_of(file), line_int, nb::tuple(keys));
            self.attr("_call_sites")[id] = site;
            names[name] = id;
            return id;
        },
        nb::kw_only(), nb::arg("name").none(), nb::arg("description").none(),
        nb::arg("message_template").none(), nb::arg("file").none(), nb::arg("line").none(),
        nb::arg("value_unit").none() = nb::str("count"),
        nb::arg("severity_default").none() = nb::object(severity.attr("INFO")),
        nb::arg("tag_keys").none() = nb::tuple());

    ns["call_site"] = bp::method_in(
        scope, "call_site", [](nb::handle self, nb::handle id) { return lookup_site(self, id); },
        nb::arg("call_site_id").none());

    ns["warn"] = bp::method_in(
        scope, "warn",
        [](nb::handle self, nb::handle call_site_id, nb::handle value, nb::handle lane,
           nb::handle epoch_ns, nb::handle reason, nb::handle tags, nb::handle group_id,
           nb::handle log_id, nb::handle severity_arg, nb::handle message) -> bool {
            if (less_than(lane, 0) || greater_equal(lane, self.attr(BRINDLECAP_GS_NAME("lanes"))))
                bp::raise(bp::ValueError(), "lane out of range");
            nb::object ring = self.attr(BRINDLECAP_GS_NAME("_rings"))[gs::to_int(lane)];
            if (drop_if_full(self, ring)) return false;
            nb::object site = lookup_site(self, call_site_id);
            nb::dict cleaned = clean_tags(tags);
            nb::object template_ = site.attr(BRINDLECAP_GS_NAME("message_template"));
            nb::object rendered;
            if (!message.is_none()) {
                rendered = bp::str_of(message);
            } else {
                nb::object as_float = nb::float_(gs::to_double(value));
                // The cleaned tags, then "reason" and "value" over them: read
                // in that order in place for a plain template, made into the
                // mapping format_map is handed otherwise.
                rendered = render(
                    template_, true,
                    [&](nb::handle name) -> PyObject* {
                        if (bp::compare(name, BRINDLECAP_GS_NAME("reason"), Py_EQ))
                            return reason.ptr();
                        if (bp::compare(name, BRINDLECAP_GS_NAME("value"), Py_EQ))
                            return as_float.ptr();
                        return dict_entry(cleaned, name);
                    },
                    [&] {
                        nb::object values = nb::steal(PyDict_Copy(cleaned.ptr()));
                        if (!values.is_valid()) throw nb::python_error();
                        values[BRINDLECAP_GS_NAME("reason")] = reason;
                        values[BRINDLECAP_GS_NAME("value")] = as_float;
                        return values;
                    });
            }
            nb::object level = severity_of(severity_arg);
            nb::object epoch = gs::to_int(epoch_ns);
            double v = gs::to_double(value);
            nb::object site_id = site.attr(BRINDLECAP_GS_NAME("call_site_id")),
                       component = site.attr(BRINDLECAP_GS_NAME("component")),
                       name = site.attr(BRINDLECAP_GS_NAME("name")),
                       description = site.attr(BRINDLECAP_GS_NAME("description")),
                       unit = site.attr(BRINDLECAP_GS_NAME("value_unit")),
                       file = site.attr(BRINDLECAP_GS_NAME("file")),
                       line = site.attr(BRINDLECAP_GS_NAME("line"));
            nb::object cls = mod_global("AnomalyRecord");
            if (!g_record_class.is(cls)) {
                nb::object rec =
                    cls(nb::arg("call_site_id") = site_id, nb::arg("component") = component,
                        nb::arg("name") = name, nb::arg("description") = description,
                        nb::arg("rendered_message") = rendered, nb::arg("value_unit") = unit,
                        nb::arg("severity") = level, nb::arg("file") = file, nb::arg("line") = line,
                        nb::arg("epoch_ns") = epoch, nb::arg("value") = v,
                        nb::arg("reason") = bp::str_of(reason),
                        nb::arg("group_id") = text_or_empty(group_id),
                        nb::arg("log_id") = text_or_empty(log_id), nb::arg("tags") = cleaned,
                        nb::arg("message_template") = template_);
                return append_or_drop(self, ring, rec);
            }
            // The class made at import: its generated __init__ stores each
            // field, in field order, in the instance's __dict__ and does
            // nothing else, so the record is filled the same way directly.
            nb::object rec = bp::dataclass_record(cls, {{"call_site_id", site_id},
                                                        {"component", component},
                                                        {"name", name},
                                                        {"description", description},
                                                        {"rendered_message", rendered},
                                                        {"value_unit", unit},
                                                        {"severity", level},
                                                        {"file", file},
                                                        {"line", line},
                                                        {"epoch_ns", epoch},
                                                        {"value", nb::float_(v)},
                                                        {"reason", bp::str_of(reason)},
                                                        {"group_id", text_or_empty(group_id)},
                                                        {"log_id", text_or_empty(log_id)},
                                                        {"tags", cleaned},
                                                        {"message_template", template_}});
            return append_or_drop(self, ring, rec);
        },
        nb::arg("call_site_id").none(), nb::arg("value").none(), nb::kw_only(),
        nb::arg("lane").none() = 0, nb::arg("epoch_ns").none(),
        nb::arg("reason").none() = nb::str(""), nb::arg("tags").none() = nb::none(),
        nb::arg("group_id").none() = nb::none(), nb::arg("log_id").none() = nb::none(),
        nb::arg("severity").none() = nb::object(severity.attr("WARN")),
        nb::arg("message").none() = nb::none());

    ns["snapshot_anomalies"] = bp::method_in(scope, "snapshot_anomalies", [](nb::handle self) {
        return nb::tuple(take_all(self, false));
    });
    ns["drain_anomalies"] = bp::method_in(scope, "drain_anomalies",
                                          [](nb::handle self) { return take_all(self, true); });
    ns["dropped_count"] = bp::resolve("builtins.property")(
        nb::cpp_function([](nb::handle self) { return self.attr("_dropped_count"); },
                         nb::name("dropped_count"), nb::arg("self").none()));

    m.attr("TelemetryRuntime") =
        bp::make_class(m, "TelemetryRuntime", nb::tuple(), ns,
                       "Small bounded anomaly runtime for wheel-local telemetry.");

    nb::list all_names;
    for (const char* n : {"AnomalyRecord", "CallSite", "Severity", "TelemetryRuntime"})
        all_names.append(nb::str(n));
    m.attr("__all__") = all_names;
}

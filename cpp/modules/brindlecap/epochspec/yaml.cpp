// Era YAML files: the mapping reader, the required-key rule, the loaders that
// build a record from market_<m>/era_<n>.yaml under the era directory, and
// the JSON helpers for stored fields.

#include <dlfcn.h>

#include "api.hpp"

namespace brindlecap::epochspec {

[[noreturn]] void raise_state_in_yaml_path(nb::handle path);
[[noreturn]] void raise_pools_in_yaml_path(nb::handle path);

// The buffer is counted in one-minute rows, whatever the bar frequency.
nb::object derive_epoch_start_row(nb::handle buffer_minutes, nb::handle /*frequency*/) {
    nb::object value;
    try {
        value = int_of(buffer_minutes);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return nb::int_(0);
        throw;
    }
    if (value > nb::int_(0)) return value;
    return nb::int_(0);
}

nb::object frequency_duration_minutes(nb::handle value) {
    nb::object text = text_form(is_empty(value) ? nb::object(nb::str("1m")) : nb::borrow(value));
    text = text.attr("strip")().attr("lower")();
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n == 0) return nb::int_(1);
    nb::object unit = text[nb::int_(n - 1)];
    nb::object count_text = truthy(unit.attr("isalpha")())
                                ? text[nb::slice(nb::int_(0), nb::int_(n - 1), nb::none())]
                                : text;
    long long multiplier = 1;
    if (eq(unit, nb::str("h")))
        multiplier = 60;
    else if (eq(unit, nb::str("d")))
        multiplier = 1440;
    nb::object count;
    try {
        count = int_of(count_text);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return nb::int_(1);
        throw;
    }
    nb::object product = nb::steal(PyNumber_Multiply(count.ptr(), nb::int_(multiplier).ptr()));
    if (!product.is_valid()) throw nb::python_error();
    if (truthy(bp::rich_compare(product, nb::int_(1), Py_LT))) return nb::int_(1);
    return product;
}

nb::object load_yaml_mapping(nb::handle path) {
    nb::object yaml;
    try {
        yaml = bp::import("yaml");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_msg_from(PyExc_ImportError,
                       Message() << "PyYAML is required for YAML support: pip install pyyaml",
                       e.value());
    }
    nb::object f = builtin("open")(path, "r");
    nb::object data;
    try {
        data = yaml.attr("safe_load")(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    if (is_dict(data)) return data;
    raise_msg(PyExc_ValueError, Message()
                                    << "YAML file must contain a mapping, got " << tname(data));
}

nb::object missing_required_yaml_fields(nb::handle data) {
    nb::object skipped = builtin("set")(
        nb::make_tuple("start_ts", "end_ts", "checkpoint_interval_minutes", "data_dir", "state"));
    for (nb::handle n : A("_SIMULATOR_RUNTIME_FIELDS")) skipped.attr("add")(n);
    nb::object required = builtin("set")();
    nb::object sentinel = A("_REQUIRED");
    nb::handle missing_marker = bp::cached("dataclasses.MISSING");
    for (nb::handle f : fields_of(A("EraConfig"))) {
        nb::object name = nb::getattr(f, "name");
        if (contains(skipped, name)) continue;
        nb::object factory = nb::getattr(f, "default_factory");
        if (!factory.is(missing_marker) && factory().is(sentinel)) required.attr("add")(name);
    }
    for (nb::handle n : A("_EXPLICIT_YAML_IDENTITY_FIELDS")) required.attr("add")(n);
    return required - builtin("set")(data);
}

void validate_required_yaml_fields(nb::handle data) {
    nb::object missing = missing_required_yaml_fields(data);
    if (nb::len(missing) == 0) return;
    // Any mapping may be checked, not only a plain dict.
    nb::object era_number =
        is_dict(data) ? dict_get(data, "era_number") : nb::getattr(data, "get")("era_number");
    bp::raise_instance(
        make_missing_fields_error(era_number, sorted_list(missing), nb::str("yaml")));
}

nb::object json_mapping(nb::handle value) {
    if (isinst(value, bp::cached("collections.abc.Mapping"))) return builtin("dict")(value);
    if (is_str(value) && PyUnicode_GetLength(value.attr("strip")().ptr()) > 0) {
        nb::object parsed = bp::call("json.loads", value);
        if (is_dict(parsed)) return builtin("dict")(parsed);
    }
    return nb::dict();
}

void cli_load(nb::handle path) {
    nb::object data = A("EraConfig").attr("from_yaml")(path);
    nb::object text =
        bp::call("json.dumps", data, nb::arg("indent") = 2, nb::arg("default") = builtin("str"));
    builtin("print")(text);
}

nb::object load_era_from_yaml(nb::handle market_id, nb::handle era_number) {
    nb::object identity = A("EraIdentity")(int_of(market_id), int_of(era_number));
    nb::object m = nb::getattr(identity, "market_id");
    nb::object n = nb::getattr(identity, "era_number");
    nb::object relative = (Message() << "market_" << m << "/era_" << n << ".yaml").build();
    nb::object path = bp::resolve("pathlib.Path")(A("_ERAS_DIR")) / nb::borrow(relative);
    nb::object path_text = bp::str_of(path);
    if (!truthy(path.attr("is_file")()))
        raise_msg(PyExc_FileNotFoundError, Message() << "Era YAML not found: " << path_text);
    nb::object data = load_yaml_mapping(path_text);
    if (dict_has(data, "state")) raise_state_in_yaml_path(path_text);
    data["state"] = "draft";
    validate_required_yaml_fields(data);
    if (dict_has(data, "pools")) raise_pools_in_yaml_path(path_text);
    nb::object head = (Message() << "_load_era_from_yaml(" << m << ", " << n << ")").build();
    if (dict_has(data, "signal_pools"))
        data["signal_pools"] = coerce_signal_pools_kwarg(
            (Message() << head << ".signal_pools").build(), dict_get(data, "signal_pools"));
    if (dict_has(data, "strategy_pools"))
        data["strategy_pools"] = coerce_strategy_pools_kwarg(
            (Message() << head << ".strategy_pools").build(), dict_get(data, "strategy_pools"));
    data["market_id"] = m;
    data["era_number"] = n;
    return call_kw(A("EraConfig"), data);
}

nb::object load_epochspec_from_yaml(nb::handle market_id, nb::handle era_number) {
    nb::object cfg = A("_load_era_from_yaml")(market_id, era_number);
    nb::dict kw;
    kw["market_id"] = market_id;
    kw["era_number"] = era_number;
    kw["source"] = "yaml";
    kw["cache_hit"] = false;
    log_event("info", "epochspec.load", kw);
    return cfg;
}

void init_yaml_early(nb::module_& m) {
    m.def("_frequency_duration_minutes", &frequency_duration_minutes, nb::arg("value").none());
    m.def("_derive_epoch_start_row", &derive_epoch_start_row,
          nb::arg("buffer_duration_minutes").none(), nb::arg("frequency").none());
    m.def("_load_yaml_mapping", &load_yaml_mapping, nb::arg("path").none());
    m.def("_missing_required_yaml_fields", &missing_required_yaml_fields, nb::arg("data").none());
    m.def("_validate_required_yaml_fields", &validate_required_yaml_fields, nb::arg("data").none());
}

void init_json_mapping(nb::module_& m) {
    m.def("_json_mapping", &json_mapping, nb::arg("value").none());
}

void init_yaml_late(nb::module_& m) {
    m.def("cli_load", &cli_load, nb::arg("path").none(),
          "Load a YAML era config, validate, and print as JSON.");
    // The era directory sits three levels above this module's file.
    Dl_info info{};
    nb::object eras_dir = nb::none();
    if (dladdr(reinterpret_cast<void*>(&load_era_from_yaml), &info) && info.dli_fname) {
        nb::object file = bp::resolve("pathlib.Path")(nb::str(info.dli_fname)).attr("resolve")();
        eras_dir = nb::object(file.attr("parents")[2]) / nb::str("config") / nb::str("eras");
    }
    m.attr("_ERAS_DIR") = eras_dir;
    m.def("_load_era_from_yaml", &load_era_from_yaml, nb::arg("market_id").none(),
          nb::arg("era_number").none());
    m.def("load_epochspec_from_yaml", &load_epochspec_from_yaml, nb::arg("market_id").none(),
          nb::arg("era_number").none());
}

}  // namespace brindlecap::epochspec

// Epoch names, the epochs each data category, submission type and process
// role covers, and the default warm-up buffer of every epoch.

#include "api.hpp"

namespace brindlecap::epochspec {

namespace {

// Looks a member up by its value, not its name, and does no trimming or case folding: "signal_is"
// is found, "SIGNAL_IS" is refused. An existing member comes back unchanged.
nb::object epoch_from_str(nb::handle cls, nb::handle value) {
    if (isinst(value, cls)) return nb::borrow(value);
    nb::object text = text_form(value);
    try {
        return cls(text);
    } catch (nb::python_error& e) {
        // The enum reports an unknown value as ValueError; that one is reworded with the original
        // as its cause, and other errors pass through as they are.
        if (!e.matches(PyExc_ValueError)) throw;
        raise_msg_from(PyExc_ValueError, Message() << "Unknown epoch '" << text << "'", e.value());
    }
}

nb::object valid_epochs_for_category(nb::handle category) {
    nb::object text = text_form(category);
    nb::object table = A("_VALID_EPOCHS_BY_CATEGORY");
    try {
        // The set held in the table is returned itself, not a copy.
        return table[text];
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        raise_msg_from(PyExc_ValueError, Message() << "Unknown epoch category '" << text << "'",
                       e.value());
    }
}

nb::object as_tuple(nb::handle list) { return nb::steal(PySequence_Tuple(list.ptr())); }

nb::object standard_aggregation_epochs() {
    nb::object valid = valid_epochs_for_category(nb::str("aggregations"));
    nb::list out;
    // Walking the enum rather than the set gives a fixed order, that of definition, because a
    // frozenset promises none. With the tables set up below, the result is SIGNAL_IS, SIGNAL_OS,
    // STRATEGY_IS, STRATEGY_OS.
    for (nb::handle member : A("EpochName"))
        if (contains(valid, member)) out.append(member);
    return as_tuple(out);
}

// Selects by the start of the value: "signal" becomes "signal_" and gives SIGNAL_IS and SIGNAL_OS.
// SIGNAL_IS_POOL has the same start but is dropped, since the aggregations category leaves it out.
// A prefix that matches nothing gives an empty tuple, not an error.
nb::object epoch_partition(nb::handle prefix) {
    nb::object head = (Message() << text_form(prefix) << "_").build();
    nb::object valid = valid_epochs_for_category(nb::str("aggregations"));
    nb::list out;
    for (nb::handle member : A("EpochName")) {
        if (!contains(valid, member)) continue;
        if (truthy(nb::getattr(member, "value").attr("startswith")(head))) out.append(member);
    }
    return as_tuple(out);
}

// Brings spellings to one form, so " Signal_MI " becomes "signal-mi". None and other falsy values
// become "", which no caller accepts as a known name.
nb::object normalize_process_role(nb::handle role) {
    nb::object text = (role.is_none() || !truthy(role)) ? nb::object(nb::str("")) : text_form(role);
    return text.attr("strip")().attr("lower")().attr("replace")("_", "-");
}

nb::object epochs_for_submission_type(nb::handle submission_type) {
    nb::object norm = normalize_process_role(submission_type);
    if (eq(norm, nb::str("signal"))) return epoch_partition(nb::str("signal"));
    if (eq(norm, nb::str("strategy"))) return epoch_partition(nb::str("strategy"));
    // The message quotes the value as it was passed, not its normalized form.
    raise_msg(PyExc_ValueError, Message() << "Unknown submission type '" << submission_type << "'");
}

bool in(nb::handle value, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (eq(value, nb::str(n))) return true;
    return false;
}

nb::object epochs_for_process_role(nb::handle role) {
    // None stands for no restriction and must be tested before normalizing, which would turn it
    // into "". An empty or blank role is refused below instead.
    if (role.is_none()) return standard_aggregation_epochs();
    nb::object norm = normalize_process_role(role);
    auto unknown = [&]() {
        raise_msg(PyExc_ValueError, Message() << "Unknown process role '" << role << "'");
    };
    if (PyUnicode_GetLength(norm.ptr()) == 0) unknown();
    if (in(norm, {"api", "api-server", "all", "all-serving", "server"}))
        return standard_aggregation_epochs();
    // These roles share the whole signal partition, so "signal-mi" gives both SIGNAL_IS and
    // SIGNAL_OS.
    if (in(norm, {"backtest", "correlation", "mi", "signal", "signal-backtest",
                  "signal-correlation", "signal-mi", "signal-validation"}))
        return epochs_for_submission_type(nb::str("signal"));
    if (in(norm, {"strategy", "strategy-mi", "strategy-validation"}))
        return epochs_for_submission_type(nb::str("strategy"));
    nb::object valid = valid_epochs_for_category(nb::str("aggregations"));
    for (nb::handle member : A("EpochName")) {
        if (!contains(valid, member)) continue;
        // The role already has hyphens, so the epoch value must get them too. "Signal_OS" and
        // "signal-os-only" both give the one-item tuple (SIGNAL_OS,), while "signal-is-pool" is
        // skipped as outside aggregations and ends as unknown.
        nb::object name = nb::getattr(member, "value").attr("replace")("_", "-");
        if (eq(norm, name) || eq(norm, (Message() << name << "-only").build()))
            return nb::make_tuple(member);
    }
    unknown();
    // Control does not get here, as unknown() throws, but the lambda carries no [[noreturn]] mark
    // and the function needs a value on this path.
    return nb::none();
}

// Builds a new dict on each call, keyed by the plain value text and covering the whole enum,
// SIGNAL_IS_POOL included. The minutes are the module attribute's value at that moment.
nb::object default_epoch_buffer_minutes_by_name() {
    nb::dict out;
    nb::object minutes = A("_DEFAULT_BUFFER_DURATION_MINUTES");
    for (nb::handle member : A("EpochName")) out[nb::getattr(member, "value")] = minutes;
    return out;
}

// Answers from the default of EraConfig's buffer field, not from a particular era, so values set
// on an era instance play no part. EraConfig must be on the module by the time this is called.
nb::object epoch_buffer_minutes(nb::handle epoch) {
    nb::object member = A("EpochName").attr("from_str")(epoch);
    nb::object factory;
    for (nb::handle f : fields_of(A("EraConfig")))
        if (eq(nb::getattr(f, "name"), nb::str("epoch_buffer_minutes_by_name")))
            factory = nb::getattr(f, "default_factory");
    nb::object mapping = factory();
    nb::object value = nb::getattr(member, "value");
    // Checked up front so that a missing epoch gives a ValueError naming it instead of a bare
    // KeyError.
    if (!contains(mapping, value))
        raise_msg(PyExc_ValueError, Message()
                                        << "Missing buffer minutes for epoch '" << value << "'");
    return int_of(mapping[value]);
}

}  // namespace

void init_epochs(nb::module_& m) {
    // The order here is the enum's iteration order, and so the order of the epoch tuples returned
    // above.
    nb::object members = nb::make_tuple(nb::make_tuple("SIGNAL_IS", "signal_is"),
                                        nb::make_tuple("SIGNAL_IS_POOL", "signal_is_pool"),
                                        nb::make_tuple("SIGNAL_OS", "signal_os"),
                                        nb::make_tuple("STRATEGY_IS", "strategy_is"),
                                        nb::make_tuple("STRATEGY_OS", "strategy_os"));
    // With str as a base, a member equals its own value text: SIGNAL_IS == "signal_is".
    nb::object epoch_name = bp::make_enum(
        m, "EpochName", nb::make_tuple(bp::resolve("builtins.str"), bp::resolve("enum.Enum")),
        members);
    nb::setattr(epoch_name, "__doc__", nb::none());
    nb::object from_str = nb::cpp_function(&epoch_from_str, nb::name("from_str"),
                                           nb::arg("cls").none(), nb::arg("value").none());
    // The classmethod wrapper supplies cls, so Python callers pass the value alone.
    nb::setattr(epoch_name, "from_str", bp::resolve("builtins.classmethod")(from_str));
    m.attr("EpochName") = epoch_name;

    nb::object frozenset_t = bp::resolve("builtins.frozenset");
    // The standard set leaves out SIGNAL_IS_POOL; of the categories below, only "signals" admits
    // it.
    nb::object standard =
        frozenset_t(nb::make_tuple(epoch_name.attr("SIGNAL_IS"), epoch_name.attr("SIGNAL_OS"),
                                   epoch_name.attr("STRATEGY_IS"), epoch_name.attr("STRATEGY_OS")));
    nb::object all = frozenset_t(epoch_name);
    m.attr("_STANDARD_EPOCH_NAMES") = standard;
    m.attr("_ALL_EPOCH_NAMES") = all;
    nb::dict by_category;
    by_category["aggregations"] = standard;
    by_category["features"] = standard;
    by_category["signals"] = all;
    by_category["universes"] = standard;
    by_category["strategies"] =
        frozenset_t(nb::make_tuple(epoch_name.attr("STRATEGY_IS"), epoch_name.attr("STRATEGY_OS")));
    m.attr("_VALID_EPOCHS_BY_CATEGORY") = by_category;

    m.def("valid_epochs_for_category", &valid_epochs_for_category, nb::arg("category").none());
    m.def("_standard_aggregation_epochs", &standard_aggregation_epochs);
    m.def("_epoch_partition", &epoch_partition, nb::arg("prefix").none());
    m.def("_normalize_process_role", &normalize_process_role, nb::arg("role").none());
    m.def("epochs_for_submission_type", &epochs_for_submission_type,
          nb::arg("submission_type").none());
    m.def("epochs_for_process_role", &epochs_for_process_role, nb::arg("role").none());
    m.def("_default_epoch_buffer_minutes_by_name", &default_epoch_buffer_minutes_by_name);
}

void init_epoch_buffer(nb::module_& m) {
    // None is accepted by the binding and then refused by from_str as an unknown epoch, with a
    // ValueError.
    m.def("epoch_buffer_minutes", &epoch_buffer_minutes, nb::arg("epoch").none());
}

}  // namespace brindlecap::epochspec

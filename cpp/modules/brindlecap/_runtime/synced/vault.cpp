// The era-data vault: how the runtime calls builds of it that differ in their
// initialise signature, and the compatibility wrapper for builds that lack
// the operations the runtime reads.

#include "brindlecap/py/checked.hpp"
#include "synced.hpp"

namespace brindlecap::runtime {

nb::object runtime_market_id(nb::handle epochspec, nb::handle manifest) {
    for (nb::handle source : {epochspec, manifest}) {
        if (source.is_none()) continue;
        nb::object candidate = bp::is_mapping(source) ? source.attr("get")("market_id")
                                                      : attr_or_none(source, "market_id");
        nb::object n = coerce_positive_int(candidate);
        if (!n.is_none() && bp::compare(n, nb::int_(0), Py_GT)) return n;
    }
    return nb::none();
}

bool rejected_market_id_arg(nb::handle exc) {
    std::string text = bp::utf8_escaped(bp::str_of(exc), "exception text");
    auto has = [&](const char* s) { return text.find(s) != std::string::npos; };
    if (!has("positional")) return false;
    return (has("3 positional") && (has("4 given") || has("4 were given"))) ||
           (has("takes exactly 3") && has("4")) ||
           (has("takes exactly 4 positional") && (has("5 given") || has("5 were given"))) ||
           (has("takes 4 positional") && (has("5 given") || has("5 were given")));
}

nb::object call_vault_initialize(nb::handle initialize, nb::handle shuffle_blob,
                                 nb::handle wallet_secret, nb::handle market_id,
                                 nb::handle era_number) {
    if (market_id.is_none()) return initialize(shuffle_blob, wallet_secret, era_number);
    try {
        return initialize(shuffle_blob, wallet_secret, market_id, era_number);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError) || !rejected_market_id_arg(e.value())) throw;
    }
    return initialize(shuffle_blob, wallet_secret, era_number);
}

nb::object accept_already_initialized(nb::handle target, const std::function<nb::object()>& call) {
    try {
        return call();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object exc = bp::caught_value(e);
        nb::object ready = bp::resolve(
            "brindlecap._strongboxstart.vault_already_initialized_is_ready")(target, exc);
        if (!bp::truthy(ready)) throw;
        return nb::none();
    }
}

nb::object wrap_synced_vault(nb::handle vault, nb::handle manifest, nb::handle epochspec) {
    bool has_init = is_callable(attr_or_none(vault, "init_if_needed"));
    bool has_mask = false;
    try {
        has_mask = !attr_or_none(vault, "universe_mask").is_none();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        has_mask = false;
    }
    if (has_init && has_mask) return nb::borrow(vault);
    return rt("_SyncedEraDataVaultAdapter")(vault, nb::arg("manifest") = manifest,
                                            nb::arg("epochspec") = epochspec);
}

void initialize_vault_for_backtester_import(nb::handle vault, nb::handle data_dir, nb::handle auth,
                                            nb::handle market_id, nb::handle era_number) {
    if (auth.is_none()) return;
    nb::object initialize = attr_or_none(vault, "initialize");
    nb::object init_if_needed = attr_or_none(vault, "init_if_needed");
    if (!is_callable(initialize) && !is_callable(init_if_needed)) return;
    nb::object blob = load_runtime_shuffle_blob(data_dir);
    nb::object secret = runtime_wallet_secret_from_auth(auth);
    if (is_callable(initialize)) {
        try {
            accept_already_initialized(vault, [&] {
                return call_vault_initialize(initialize, blob, secret, market_id,
                                             bp::int_of(era_number));
            });
        } catch (nb::python_error& e) {
            // An envelope that did not open because its file is damaged
            // (as while the sync replaces it) is named for that, not for
            // the credentials it was opened with.
            if (!e.matches(PyExc_Exception)) throw;
            nb::object damaged = seed_envelope_damage(data_dir, blob);
            if (damaged.is_none()) throw;
            bp::raise_instance(damaged);
        }
        return;
    }
    init_if_needed(era_number);
}

// ------------------------------------------------------------ the wrapper

namespace {

nb::object vault_of(nb::handle self) { return self.attr("_vault"); }

void vault_adapter_init(nb::handle self, nb::handle vault, nb::handle manifest,
                        nb::handle epochspec) {
    self.attr("_vault") = vault;
    self.attr("_manifest") = manifest;
    self.attr("_epochspec") = bp::truthy(epochspec) ? bp::dict_copy(epochspec) : nb::dict();
    self.attr("_initialized_era_id") = nb::none();
    self.attr("_initialized_vault_identity") = nb::none();
    // Two search threads may both find the era unrecorded; the lock makes
    // compare-then-record one step, so the vault is initialised once.
    self.attr("_init_lock") = new_rlock();
}

bool wrapped_vault_is_ready(nb::handle self) {
    nb::object check = attr_or_none(vault_of(self), "is_initialized");
    if (!is_callable(check)) return false;
    try {
        return bp::truthy(check());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

nb::object vault_adapter_init_if_needed(nb::handle self, nb::handle era_number) {
    nb::object own = attr_or_none(vault_of(self), "init_if_needed");
    if (is_callable(own)) return own(era_number);
    nb::object configured_raw =
        nb::borrow<nb::dict>(self.attr("_epochspec")).get("era_number", nb::none());
    nb::object configured =
        bp::truthy(configured_raw) ? bp::int_of(configured_raw) : bp::int_of(era_number);
    nb::object requested = bp::int_of(era_number);
    if (bp::compare(requested, configured, Py_NE)) raise_not_ready();
    self.attr("_initialized_era_id") = requested;
    nb::object market = runtime_market_id(self.attr("_epochspec"), self.attr("_manifest"));
    if (!market.is_none())
        self.attr("_initialized_vault_identity") = nb::make_tuple(market, requested);
    return nb::none();
}

nb::object vault_adapter_initialize(nb::handle self, nb::args args, nb::kwargs kwargs) {
    // Exactly (shuffle_blob, wallet_secret, era_number): a call that adds the
    // market id is refused with the argument-count wording that the caller
    // recognises and repeats without it.
    const char* names[] = {"shuffle_blob", "wallet_secret", "era_number"};
    if (nb::len(args) > 3)
        bp::raise(bp::TypeError(), bp::Message() << "initialize() takes exactly 4 positional "
                                                    "arguments ("
                                                 << nb::len(args) + 1 << " given)");
    nb::object values[3];
    for (size_t i = 0; i < nb::len(args); ++i) values[i] = args[i];
    for (auto [key, value] : kwargs) {
        std::optional<std::string> text = bp::utf8_or_none(key);
        // A keyword without a UTF-8 form names none of the parameters.
        if (!text)
            bp::raise(bp::TypeError(), bp::Message()
                                           << "initialize() got an unexpected keyword argument "
                                           << bp::Repr{key});
        std::string k = *std::move(text);
        bool matched = false;
        for (int i = 0; i < 3; ++i)
            if (k == names[i]) {
                if (values[i].is_valid())
                    bp::raise(bp::TypeError(), bp::Message() << "initialize() got multiple values "
                                                                "for argument '"
                                                             << k << "'");
                values[i] = nb::borrow(value);
                matched = true;
            }
        if (!matched)
            bp::raise(bp::TypeError(), bp::Message()
                                           << "initialize() got an unexpected keyword argument '"
                                           << k << "'");
    }
    for (int i = 0; i < 3; ++i)
        if (!values[i].is_valid())
            bp::raise(bp::TypeError(), bp::Message() << "initialize() missing required argument: '"
                                                     << names[i] << "'");
    nb::object blob = values[0], secret = values[1], era_number = values[2];

    LockGuard guard(self.attr("_init_lock"));
    nb::object requested = int_or_none(era_number);
    nb::object market = runtime_market_id(self.attr("_epochspec"), self.attr("_manifest"));
    nb::object identity = (!market.is_none() && !requested.is_none())
                              ? nb::object(nb::make_tuple(market, requested))
                              : nb::none();
    if (!requested.is_none() && bp::compare(self.attr("_initialized_era_id"), requested, Py_EQ) &&
        (identity.is_none() ||
         bp::compare(identity, self.attr("_initialized_vault_identity"), Py_EQ)) &&
        wrapped_vault_is_ready(self))
        return nb::none();
    nb::object initialize = attr_or_none(vault_of(self), "initialize");
    if (!is_callable(initialize)) return vault_adapter_init_if_needed(self, era_number);
    nb::object result = accept_already_initialized(self, [&] {
        return call_vault_initialize(initialize, blob, secret, market, bp::int_of(era_number));
    });
    self.attr("_initialized_era_id") = bp::int_of(era_number);
    self.attr("_initialized_vault_identity") = identity;
    return result;
}

nb::object vault_adapter_universe_mask(nb::handle self) {
    nb::object mask = attr_or_none(vault_of(self), "universe_mask");
    if (mask.is_none()) raise_not_ready();
    return mask;
}

nb::object vault_adapter_returns(nb::handle self) {
    nb::object vault = vault_of(self);
    nb::object own = attr_or_none(vault, "returns");
    if (!own.is_none()) return own;
    for (const char* name : {"get_signal_is_returns", "harness_get_signal_is_returns"}) {
        nb::object loader = attr_or_none(vault, name);
        if (!is_callable(loader)) continue;
        try {
            return loader();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            nb::dict kw;
            kw["exc_info"] = bp::caught_value(e);
            bp::log_call(logger(), "debug", nb::make_tuple("vault signal_is returns load failed"),
                         kw);
        }
    }
    return nb::none();
}

nb::object vault_adapter_liquidity(nb::handle self) {
    nb::object vault = vault_of(self);
    nb::object native = rt("_vault_native_liquidity_feature_names")(vault);
    if (bp::truthy(native)) {
        nb::object signal = rt("_vault_signal_is_liquidity_matrices")(vault);
        if (bp::truthy(signal)) return signal;
        nb::object raw = attr_or_none(vault, "liquidity_matrices");
        if (bp::is_mapping(raw)) {
            nb::set keys, names;
            for (nb::handle k : raw) keys.add(bp::str_of(k));
            for (nb::handle n : native) names.add(bp::str_of(n));
            if (bp::compare(keys, names, Py_EQ)) return raw;
            return nb::dict();
        }
    }
    nb::object value = attr_or_none(vault, "liquidity_matrices");
    if (!value.is_none()) return value;
    return rt("_vault_signal_is_liquidity_matrices")(vault);
}

nb::object vault_adapter_row_count(nb::handle self) {
    nb::object t =
        coerce_positive_int(nb::borrow<nb::dict>(self.attr("_epochspec")).get("T", nb::none()));
    if (!t.is_none() && bp::compare(t, nb::int_(0), Py_GT)) return t;
    for (auto [rel, entry] : bp::owned_items(manifest_files(self.attr("_manifest")))) {
        if (!is_dict(entry) || bp::compare(nb::borrow<nb::dict>(entry).get("kind", nb::none()),
                                           nb::str("feature"), Py_NE))
            continue;
        nb::object shape = nb::borrow<nb::dict>(entry).get("logical_shape", nb::none());
        if ((PyList_Check(shape.ptr()) || PyTuple_Check(shape.ptr())) && nb::len(shape) == 2)
            return coerce_positive_int(shape[0]);
    }
    return nb::none();
}

}  // namespace

void notify_refresh(nb::handle target, nb::handle relative_path, nb::handle expected_sha256) {
    for (const char* hook : {"refresh_data_artifact", "invalidate_data_cache"}) {
        nb::object fn = attr_or_none(target, hook);
        if (is_callable(fn)) {
            fn(relative_path, expected_sha256);
            return;
        }
    }
}

namespace {

void vault_adapter_refresh(nb::handle self, nb::handle relative_path, nb::handle expected_sha256) {
    notify_refresh(vault_of(self), relative_path, expected_sha256);
}

nb::object vault_adapter_getattr(nb::handle self, nb::handle name) {
    nb::object vault = own_attr(self, "_vault");
    return attr_or_pending(vault, name);
}

// What vault_adapter_getattr answers, or an invalid object where it raises
// AttributeError: the backtest asks the vault for optional entry points.
nb::object vault_adapter_resolve(nb::handle self, nb::handle name) {
    return bp::optional_attr(own_attr(self, "_vault"), name);
}

}  // namespace

void init_synced_vault(nb::module_& m) {
    m.def("_runtime_market_id_from_epochspec_or_manifest", &runtime_market_id,
          nb::arg("epochspec").none(), nb::arg("manifest").none());
    m.def("_strongboxstartialize_rejected_market_id_arg", &rejected_market_id_arg,
          nb::arg("exc").none());
    m.def(
        "_call_strongboxstartialize",
        [](nb::handle initialize, nb::handle blob, nb::handle secret, nb::handle market_id,
           nb::handle era_number) {
            return call_vault_initialize(initialize, blob, secret, market_id, era_number);
        },
        nb::arg("initialize").none(), nb::arg("shuffle_blob").none(),
        nb::arg("wallet_secret").none(), nb::kw_only(), nb::arg("market_id").none(),
        nb::arg("era_number").none());
    m.def("_wrap_synced_vault", &wrap_synced_vault, nb::arg("vault").none(), nb::kw_only(),
          nb::arg("manifest").none(), nb::arg("epochspec").none());
    m.def("_initialize_vault_for_backtester_import", &initialize_vault_for_backtester_import,
          nb::arg("vault").none(), nb::kw_only(), nb::arg("data_dir").none(),
          nb::arg("auth").none(), nb::arg("market_id").none(), nb::arg("era_number").none());
    const char* q = "_SyncedEraDataVaultAdapter";
    nb::handle scope = bp::scope_named(m, q);
    nb::object property = bp::builtin("property");
    nb::dict ns;
    ns["__init__"] =
        bp::method_in(scope, "__init__", &vault_adapter_init, nb::arg("vault").none(),
                      nb::kw_only(), nb::arg("manifest").none(), nb::arg("epochspec").none());
    ns["_wrapped_vault_is_ready"] =
        bp::method_in(scope, "_wrapped_vault_is_ready", &wrapped_vault_is_ready);
    ns["initialize"] = bp::method_in(scope, "initialize", &vault_adapter_initialize);
    ns["init_if_needed"] = bp::method_in(scope, "init_if_needed", &vault_adapter_init_if_needed,
                                         nb::arg("era_number").none());
    ns["universe_mask"] =
        property(bp::method_in(scope, "universe_mask", &vault_adapter_universe_mask));
    ns["returns"] = property(bp::method_in(scope, "returns", &vault_adapter_returns));
    ns["liquidity_matrices"] =
        property(bp::method_in(scope, "liquidity_matrices", &vault_adapter_liquidity));
    ns["_signal_row_count"] = bp::method_in(scope, "_signal_row_count", &vault_adapter_row_count);
    ns["refresh_data_artifact"] = bp::method_in(
        scope, "refresh_data_artifact", &vault_adapter_refresh, nb::arg("relative_path").none(),
        nb::arg("expected_sha256").none() = nb::none());
    nb::object getattr =
        bp::method_in(scope, "__getattr__", &vault_adapter_getattr, nb::arg("name"));
    bp::register_getattr_resolver(getattr, &vault_adapter_resolve);
    ns["__getattr__"] = getattr;
    m.attr(q) = bp::make_class(m, q, nb::tuple(), ns,
                               "Compatibility wrapper for compiled per-era era_data modules.");
}

}  // namespace brindlecap::runtime

// Era identity, era-vault initialisation and the reconstruction set-up: done
// at most once per era identity, under the adapter's era lock so that two
// workers arriving together do not both initialise.

#include "adapter.hpp"

namespace brindlecap::runtime {

namespace {

// The epochspec value wins and the manifest is asked only when that is None. Only a missing or
// non-integer era is refused, so era 0 passes, unlike a market id of 0.
nb::object current_era_number(nb::handle self) {
    nb::object candidate = epochspec_get(self, "era_number");
    nb::object manifest = self.attr("manifest");
    if (candidate.is_none() && !manifest.is_none())
        candidate = attr_or_none(manifest, "era_number");
    nb::object n = int_or_none(candidate);
    if (n.is_none()) raise_not_ready("era_number is required for vault backtest");
    return n;
}

nb::object current_market_id(nb::handle self) {
    nb::object candidate = epochspec_get(self, "market_id");
    nb::object manifest = self.attr("manifest");
    if (candidate.is_none() && !manifest.is_none()) candidate = attr_or_none(manifest, "market_id");
    nb::object n = int_or_none(candidate);
    // Zero and negative ids are refused along with missing ones: market_id 0 raises not-ready, 1
    // is returned.
    if (n.is_none() || bp::compare(n, nb::int_(0), Py_LE))
        raise_not_ready("market_id is required for vault backtest");
    return n;
}

// Both parts are read through the Python attributes, so an override on the adapter takes effect. A
// missing part raises here, whereas era_identity_of returns None for it.
nb::object current_era_identity(nb::handle self) {
    nb::object market = self.attr("_current_market_id")();
    nb::object era = self.attr("_current_era_number")();
    return nb::make_tuple(market, era);
}

nb::object runtime_wallet_secret(nb::handle self) {
    return runtime_wallet_secret_from_auth(self.attr("_auth"));
}

// Bytes of a bytes-like value (an immutable copy); the value itself otherwise.
nb::object identity_part(nb::handle value) {
    // The copy keeps a recorded identity fixed even if the caller later changes its bytearray in
    // place.
    if (is_bytes_like(value)) return bp::builtin("bytes")(value);
    return nb::borrow(value);
}

nb::object era_identity_of(nb::handle market_id, nb::handle era_number) {
    nb::object m = int_or_none(market_id), e = int_or_none(era_number);
    if (m.is_none() || e.is_none()) return nb::none();
    return nb::make_tuple(m, e);
}

nb::object initialize_era_vault(nb::handle self, nb::handle shuffle_blob, nb::handle wallet_secret,
                                nb::handle market_id, nb::handle era_number) {
    // initialize_fast_backtest_runtime and prepare_fast_backtest_vault reach this method while
    // already holding the same lock, so _era_lock has to be re-entrant.
    LockGuard guard(self.attr("_era_lock"));
    nb::object era_identity = era_identity_of(market_id, era_number);
    nb::object cache_identity =
        nb::make_tuple(era_identity, identity_part(shuffle_blob), identity_part(wallet_secret));
    // A repeat call is skipped only if the era, the blob and the secret all match the last
    // recorded ones; a new blob for the same era initialises again. A None era identity never
    // counts as a match, so such calls go to the vault each time.
    if (!era_identity.is_none() &&
        bp::compare(self.attr("_era_strongboxstartialized_era_id"), era_identity, Py_EQ) &&
        bp::compare(self.attr("_era_vault_cache_identity"), cache_identity, Py_EQ))
        return nb::none();
    nb::object vault = self.attr("vault");
    nb::object initialize = attr_or_none(vault, "initialize");
    auto record = [&] {
        self.attr("_era_strongboxstartialized_era_id") = era_identity;
        self.attr("_era_vault_cache_identity") = cache_identity;
    };
    if (is_callable(initialize)) {
        // The identity is recorded only after this returns. An exception leaves the old record in
        // place, and the next call tries again.
        nb::object result = accept_already_initialized(self, [&] {
            return call_vault_initialize(initialize, shuffle_blob, wallet_secret, market_id,
                                         era_number);
        });
        record();
        return result;
    }
    nb::object init_if_needed = attr_or_none(vault, "init_if_needed");
    // Nothing is recorded when the vault offers neither entry point, so the era does not count as
    // initialised.
    if (!is_callable(init_if_needed)) return nb::none();
    // This fallback receives the era number alone, yet the recorded identity still covers the
    // market, blob and secret.
    nb::object result = init_if_needed(era_number);
    record();
    return result;
}

// The digest rule of a reconstruction identity: key material never stays.
nb::object digest_rule(nb::handle value) {
    nb::object v = nb::borrow(value);
    // A memoryview becomes bytes first, so bytes, bytearray and memoryview values with equal
    // content give the same digest.
    if (PyMemoryView_Check(v.ptr())) v = bp::builtin("bytes")(v);
    if (PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()))
        return sha256_of(bp::builtin("bytes")(v));
    return bp::repr_of(v);
}

nb::object arg_value(nb::handle args, nb::handle kwargs, const char* name, size_t index) {
    nb::object v = kwargs.attr("get")(name);
    // The positional value is used when the keyword is absent or None. The index must follow the
    // order blob 0, secret 1, market 2, era 3.
    if (v.is_none() && nb::len(args) > index) v = nb::borrow(args[index]);
    return v;
}

nb::object reconstruction_identity(nb::handle self, nb::handle args, nb::handle kwargs) {
    (void)self;
    nb::object blob = arg_value(args, kwargs, "shuffle_blob", 0);
    nb::object secret = arg_value(args, kwargs, "wallet_secret", 1);
    nb::object market = arg_value(args, kwargs, "market_id", 2);
    nb::object era = arg_value(args, kwargs, "era_number", 3);
    nb::object key = era_identity_of(market, era);
    // Values that are not integers still need a comparable key: market None with era 5 gives
    // ("None", "5") instead of a bare None, so different bad inputs stay distinct.
    if (key.is_none()) key = nb::make_tuple(bp::repr_of(market), bp::repr_of(era));
    return nb::make_tuple(key, digest_rule(blob), digest_rule(secret));
}

nb::object init_reconstruction(nb::handle self, nb::args args, nb::kwargs kwargs) {
    LockGuard guard(self.attr("_era_lock"));
    nb::object identity = reconstruction_identity(self, args, kwargs);
    // The previous identity is read before the backtester runs and compared after it succeeds. If
    // the call raises, neither the recorded ids nor the feature matrix cache is touched.
    nb::object previous = self.attr("_reconstruction_cache_identity");
    nb::object fn = self.attr("raw_backtester").attr("init_reconstruction");
    PyObject* raw = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    if (raw == nullptr) throw nb::python_error();
    nb::object result = nb::steal(raw);
    nb::object market = kwargs.attr("get")("market_id");
    if (market.is_none() && nb::len(args) > 2) market = nb::borrow(args[2]);
    nb::object era = kwargs.attr("get")("era_number");
    if (era.is_none() && nb::len(args) > 3) era = nb::borrow(args[3]);
    nb::object era_identity = era_identity_of(market, era);
    if (!era_identity.is_none()) self.attr("_reconstruction_initialized_era_id") = era_identity;
    // Cached matrices are dropped only when the era, blob or secret differs from the last
    // reconstruction. The new identity is stored after the clear, so if clearing raises, a later
    // call still sees a difference and clears again.
    if (bp::compare(previous, identity, Py_NE))
        self.attr("_runtime_feature_matrix_cache").attr("clear")();
    self.attr("_reconstruction_cache_identity") = identity;
    return result;
}

void initialize_fast_backtest_runtime(nb::handle self, nb::handle era_number) {
    // Without auth nothing is set up and no error is raised; the lock is not even taken.
    if (self.attr("_auth").is_none()) return;
    LockGuard guard(self.attr("_era_lock"));
    nb::object market = self.attr("_current_market_id")();
    nb::object era_identity = nb::make_tuple(market, bp::int_of(era_number));
    nb::object blob = load_runtime_shuffle_blob(self.attr("data_dir"));
    nb::object secret = self.attr("_runtime_wallet_secret")();
    // The vault comes first, then the reconstruction, each skipped by its own recorded era id. If
    // the vault succeeds and the reconstruction raises, the next call for that era repeats only
    // the reconstruction. Just market and era are compared here; the blob and secret are compared
    // inside initialize_era_vault.
    if (bp::compare(self.attr("_era_strongboxstartialized_era_id"), era_identity, Py_NE))
        self.attr("initialize_era_vault")(
            nb::arg("shuffle_blob") = blob, nb::arg("wallet_secret") = secret,
            nb::arg("market_id") = market, nb::arg("era_number") = era_number);
    if (bp::compare(self.attr("_reconstruction_initialized_era_id"), era_identity, Py_EQ)) return;
    // A backtester without init_reconstruction is accepted, and the reconstruction era id then
    // stays as it was.
    if (!is_callable(attr_or_none(self.attr("raw_backtester"), "init_reconstruction"))) return;
    self.attr("init_reconstruction")(
        nb::arg("shuffle_blob") = blob, nb::arg("wallet_secret") = secret,
        nb::arg("market_id") = market, nb::arg("era_number") = era_number);
}

bool vault_populated(nb::handle self) {
    nb::object check = attr_or_none(self.attr("vault"), "_is_populated");
    // A vault with no callable _is_populated counts as not populated.
    return is_callable(check) && bp::truthy(check());
}

void prepare_fast_backtest_vault(nb::handle self) {
    LockGuard guard(self.attr("_era_lock"));
    // Both reads come before the populated check, so a missing era number or market id raises even
    // when the vault is already filled.
    nb::object era_number = self.attr("_current_era_number")();
    nb::object era_identity = self.attr("_current_era_identity")();
    if (vault_populated(self)) return;
    if (bp::compare(self.attr("_era_strongboxstartialized_era_id"), era_identity, Py_NE))
        self.attr("_initialize_fast_backtest_runtime")(era_number);
    // The check is repeated because the initialisation just above may have filled the vault.
    if (vault_populated(self)) return;
    // An era recorded as initialised is enough, even if the vault does not report itself
    // populated.
    if (bp::compare(self.attr("_era_strongboxstartialized_era_id"), era_identity, Py_EQ)) return;
    // Only a vault that offers _populate is refused at this point; one without it passes silently,
    // for example when there is no auth and nothing was initialised.
    if (is_callable(attr_or_none(self.attr("vault"), "_populate")))
        raise_not_ready(
            "era_data vault is not initialized; initialize the per-era era_vault before "
            "backtesting");
}

}  // namespace

// The methods above call one another through self by these names and keywords, so renaming an
// entry or argument here means changing those calls too.
void add_era_methods(nb::handle scope, nb::dict& ns) {
    ns["_current_era_number"] = bp::method_in(scope, "_current_era_number", &current_era_number);
    ns["_current_market_id"] = bp::method_in(scope, "_current_market_id", &current_market_id);
    ns["_current_era_identity"] =
        bp::method_in(scope, "_current_era_identity", &current_era_identity);
    ns["_runtime_wallet_secret"] =
        bp::method_in(scope, "_runtime_wallet_secret", &runtime_wallet_secret);
    ns["initialize_era_vault"] =
        bp::method_in(scope, "initialize_era_vault", &initialize_era_vault, nb::kw_only(),
                      nb::arg("shuffle_blob").none(), nb::arg("wallet_secret").none(),
                      nb::arg("market_id").none(), nb::arg("era_number").none());
    // Here args and kwargs are two ordinary parameters, a sequence and a mapping passed whole,
    // while init_reconstruction takes real variadic arguments.
    ns["_reconstruction_identity_from_args"] =
        bp::method_in(scope, "_reconstruction_identity_from_args", &reconstruction_identity,
                      nb::arg("args").none(), nb::arg("kwargs").none());
    ns["init_reconstruction"] = bp::method_in(scope, "init_reconstruction", &init_reconstruction);
    ns["_initialize_fast_backtest_runtime"] =
        bp::method_in(scope, "_initialize_fast_backtest_runtime", &initialize_fast_backtest_runtime,
                      nb::arg("era_number").none());
    ns["_prepare_fast_backtest_vault"] =
        bp::method_in(scope, "_prepare_fast_backtest_vault", &prepare_fast_backtest_vault);
}

}  // namespace brindlecap::runtime

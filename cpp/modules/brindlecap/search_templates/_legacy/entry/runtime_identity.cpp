// What a search starts on: the runtime of the process's own login and data
// directory. A register() or login() of another agent without
// bootstrap_runtime leaves the runtime handed out before in place, and with
// it another agent's tracking store: a search on it would record passes as
// that store's author while it sends them under the new login.

#include "common.hpp"

namespace brindlecap::search::entry {

namespace {

nb::object attr_of(nb::handle o, const char* name) {
    if (o.is_none()) return nb::none();
    return bp::getattr_or(o, name, nb::none());
}

bool same_wallet(nb::handle a, nb::handle b) {
    return nb::isinstance<nb::str>(a) && nb::isinstance<nb::str>(b) &&
           bp::compare(a.attr("lower")(), b.attr("lower")(), Py_EQ);
}

// A store opened without a wallet (a runtime made from the data directory
// alone) speaks for no wallet.
bool names_a_wallet(nb::handle wallet) {
    return nb::isinstance<nb::str>(wallet) && bp::truthy(wallet.attr("startswith")("0x"));
}

}  // namespace

void keep_to_the_process_runtime(nb::handle pkg) {
    nb::object joinflow = bp::loaded_module("brindlecap.joinflow");
    nb::object manager = attr_of(joinflow, "_auth_manager");
    nb::object runtime = attr_of(pkg, "_library_runtime");
    nb::object tracker = attr_of(runtime, "search_tracker");
    nb::object store_dir = attr_of(tracker, "_data_dir");
    nb::object address_of = attr_of(manager, "get_wallet_address");
    if (!PyCallable_Check(address_of.ptr()) || store_dir.is_none()) return;
    nb::object store_wallet = attr_of(attr_of(tracker, "_identity"), "wallet_address");
    nb::object canonical = joinflow.attr("_canonical_data_dir");
    nb::object dir = canonical(joinflow_data_dir(nb::none()));
    nb::object wallet = address_of();
    bool same_dir = bp::compare(canonical(store_dir), dir, Py_EQ);
    if (same_dir && (!names_a_wallet(store_wallet) || same_wallet(store_wallet, wallet))) return;
    nb::object key = joinflow.attr("_read_wallet_key")(dir);
    nb::object key_wallet =
        key.is_none() ? nb::none() : bp::call("brindlecap.auth._wallet_address_of_key", key);
    if (same_wallet(key_wallet, wallet)) {
        // The data directory is the login's: its runtime is made as
        // register(bootstrap_runtime=True) makes it.
        try {
            joinflow.attr("_resolve_active_named_universe")(manager);
            joinflow.attr("_propagate_auth")(manager, nb::arg("strict") = true);
        } catch (nb::python_error& e) {
            // A folder that a search of another process runs in is said as
            // search() says it there.
            if (!ordinary(e) || e.matches(bp::resolve("brindlecap.errors.DataDirectoryInUseError")))
                throw;
            nb::object err = bp::caught_value(e);
            raise_search_error("RUNTIME_BOOTSTRAP_FAILED",
                               "Inspect the data sync/runtime bootstrap error, then rerun "
                               "register() or login(private_key).",
                               bp::Message()
                                   .lit("Runtime bootstrap failed after authentication. ")
                                   .str(bp::str_of(err).attr("strip")())
                                   .build(),
                               true, err);
        }
        return;
    }
    bp::Message msg;
    msg.lit("search() would record in the tracking store of ").repr(canonical(store_dir));
    if (names_a_wallet(store_wallet)) msg.lit(" (the wallet ").repr(store_wallet).lit("'s)");
    msg.lit(" while this process is logged in as the wallet ")
        .repr(wallet)
        .lit(" and configured for the data directory ")
        .repr(dir)
        .lit(", whose wallet.key ");
    if (key.is_none())
        msg.lit("does not exist");
    else if (key_wallet.is_none())
        msg.lit("holds no wallet key");
    else
        msg.lit("is the wallet ").repr(key_wallet).lit("'s");
    // The fix that works there: register() alone logs in with a wallet.key
    // the folder holds; where it holds none, a new wallet needs an invite code.
    if (key.is_none())
        msg.lit(
            ": a search records and sends as one wallet. Call register(invite_code=...) for that "
            "data directory first (it holds no wallet.key, so register() makes a new wallet "
            "there, which needs an invite code), or configure(data_dir=");
    else
        msg.lit(
            ": a search records and sends as one wallet. Call register() for that data directory "
            "first (it logs in with its wallet.key and makes its runtime), or "
            "configure(data_dir=");
    msg.repr(canonical(store_dir)).lit(") to search there again. Nothing was started.");
    raise_search_error("NOT_AUTHENTICATED",
                       "Call register() for the configured data directory, then search().",
                       msg.build(), true);
}

}  // namespace brindlecap::search::entry

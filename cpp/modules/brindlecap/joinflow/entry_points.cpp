// brindlecap.joinflow: the public entry points (register, login, configure)
// and the heartbeat writers.

#include <algorithm>

#include "brindlecap/py/checked.hpp"
#include "common.hpp"
#include "identity_guard.hpp"

namespace brindlecap::joinflow {

nb::object propagate(nb::handle am, bool strict);

namespace {

const char* kInvalidKey =
    "Invalid private key format. Expected hex string (64 characters) or 32 bytes.";
const char* kUnreachable =
    "Cannot reach Brindlecap server. Check your network connection and try again.";

bool auto_heartbeat() {
    nb::object v = config().attr("get")("auto_heartbeat", true);
    return truthy(v);
}

void set_active_or_warn(nb::handle am) {
    try {
        call("brindlecap.auth._set_active_auth_manager", am);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        log("warning", "Failed to set active auth manager: %s", {caught_value(e)});
    }
}

nb::object read_text(nb::handle path) { return read_text_file(path); }

// The unreachable-platform message, with the address that was tried (before
// configure() that is the built-in platform address, which a local platform
// never answers) and the way to give another. A server that answered but
// failed the TLS handshake is said as such after the same opening: no fault
// of the network, most often an https:// address of a platform served over
// plain HTTP.
[[noreturn]] void raise_unreachable(nb::handle server_url, nb::handle cause) {
    nb::object shown = call("brindlecap.auth._shown_url", str_of(server_url));
    nb::object tls = call("brindlecap.auth._tls_failure_account", str_of(server_url), cause);
    Message message;
    message << kUnreachable << " Tried " << Repr{shown};
    if (tls.is_none())
        message << "; " << global("_UNREACHABLE_ADVICE");
    else
        message << ": " << tls;
    raise_from(PyExc_ConnectionError, message.build(), cause);
}

nb::object value_type_name(nb::handle v) { return nb::borrow(Py_TYPE(v.ptr())).attr("__name__"); }

// A data directory argument or option as path text, refused now when no
// directory can ever be made there: a NUL byte, or a path that is (or lies
// under) something other than a directory. Left unchecked, such a value is
// stored and fails at the first file written there, far from the call.
nb::object checked_data_dir(nb::handle value) {
    nb::object text = call_cached("os.fspath", value);
    if (!nb::isinstance<nb::str>(text)) {
        raise(PyExc_ValueError,
              Message() << "data_dir must be a text path, got " << value_type_name(text) << ".");
    }
    if (nb::len(text) == 0) raise(PyExc_ValueError, "data_dir cannot be empty.");
    if (text.attr("__contains__")(nb::str("\0", 1)).is(Py_True)) {
        raise(PyExc_ValueError, "data_dir must not contain a NUL character.");
    }
    nb::object existing = canonical_data_dir(text);
    while (!nb::cast<bool>(call_cached("os.path.lexists", existing))) {
        nb::object parent = call_cached("os.path.dirname", existing);
        if (parent.equal(existing)) break;
        existing = parent;
    }
    if (!nb::cast<bool>(call_cached("os.path.isdir", existing))) {
        // What stays in effect is said: a register() or search() after the
        // refusal works in that folder, which would otherwise go unsaid.
        nb::object still = config().attr("get")("data_dir");
        Message msg;
        msg << "data_dir " << Repr{text} << " cannot be a directory: " << Repr{existing}
            << " exists and is not a directory.";
        if (!still.is_none())
            msg << " Nothing was changed: the data directory is still "
                << Repr{canonical_data_dir(still)}
                << ", which register() and search() use until configure(data_dir=...) names a "
                   "folder (the one register() made, or a path where nothing is yet, which "
                   "register() makes).";
        raise(PyExc_ValueError, msg);
    }
    // A platform's root (the loopback platform's --root, with its
    // platform.json and the eras it serves) is no agent's folder: allowed,
    // as any folder is, but said, since a wallet and a store made there lie
    // among the files the platform serves (the platform refuses an agent's
    // data directory for its root).
    nb::object dir = canonical_data_dir(text);
    if (nb::cast<bool>(call_cached("os.path.isfile", path_join(dir, nb::str("platform.json")))) &&
        nb::cast<bool>(call_cached("os.path.isdir", path_join(dir, nb::str("eras"))))) {
        Message msg;
        msg << "data_dir " << Repr{text} << " is a platform's root (it holds platform.json and "
            << "the eras the platform serves), not an agent's data directory: the wallet.key and "
               "the tracking store made there would lie among the files the platform serves. Give "
               "the agent a folder of its own, as configure(data_dir=\"~/brindlecap-agent\").";
        warn(msg.build());
    }
    return text;
}

// register()'s invite code, when one is given: text that makes a usable code.
// A blank text counts as none given.
void check_invite_code(nb::handle code) {
    if (code.is_none()) return;
    if (!nb::isinstance<nb::str>(code)) {
        raise(PyExc_TypeError,
              Message() << "invite_code must be text, got " << value_type_name(code) << ".");
    }
    if (nb::len(code.attr("strip")()) == 0) return;
    if (call("brindlecap.auth._normalize_invite_code", code).is_none()) {
        raise(PyExc_ValueError,
              "invite_code is not a usable invite code: at most 128 letters, digits, '-' or "
              "'_'.");
    }
}

// register()'s market id: an integer (or its decimal text) that names a
// market, which is a positive 64-bit number on the platform.
nb::object checked_market_id(nb::handle market_id) {
    bool text = nb::isinstance<nb::str>(market_id);
    if (PyBool_Check(market_id.ptr()) || !(PyLong_Check(market_id.ptr()) || text)) {
        raise(PyExc_TypeError, Message()
                                   << "market_id must be an integer, got "
                                   << value_type_name(market_id) << " " << Repr{market_id} << ".");
    }
    nb::object id;
    try {
        id = call_cached("builtins.int", market_id);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        raise_from(
            PyExc_ValueError,
            (Message() << "market_id must be an integer, got " << Repr{market_id} << ".").build(),
            caught_value(e));
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
    if (overflow != 0 || v < 1) {
        raise(PyExc_ValueError,
              Message() << "market_id must be a positive 64-bit integer, got " << id << ".");
    }
    return id;
}

void write_text(nb::handle path, nb::handle text) {
    with_file(call_cached("io.open", path, "w", nb::arg("encoding") = "utf-8"),
              [&](nb::handle f) { return f.attr("write")(text); });
}

// A folder directly in `parent` that holds a wallet.key (seen without
// following links), at most `most` of them, from its first entries, those
// whose names are nearest to `near` first: the folder meant by a path
// mistyped (a trailing space, a letter off) is named before its neighbours.
void wallet_folders_in(nb::handle parent, nb::handle near, nb::list& found, std::size_t most) {
    nb::handle os = brindlecap::py::os();
    nb::object names;
    try {
        if (!nb::cast<bool>(call_cached("os.path.isdir", parent))) return;
        names = call_cached("builtins.sorted", os.attr("listdir")(parent));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;
    }
    // A folder of thousands of entries is not walked through.
    constexpr Py_ssize_t kMostLooked = 1000;
    if (nb::len(names) > kMostLooked)
        names = names[nb::slice(nb::int_(0), nb::int_(kMostLooked), nb::none())];
    if (nb::isinstance<nb::str>(near) && nb::len(names) > 0) {
        // The close ones by their nearness, then the others in name order.
        nb::list ordered = nb::borrow<nb::list>(
            call_cached("difflib.get_close_matches", near, names, static_cast<Py_ssize_t>(most)));
        for (nb::handle name : owned_elements(names))
            if (!truthy(ordered.attr("__contains__")(name))) ordered.append(name);
        names = ordered;
    }
    const Py_ssize_t looked = nb::len(names);
    for (Py_ssize_t i = 0; i < looked && nb::len(found) < most; ++i) {
        nb::object folder = path_join(parent, names[i]);
        nb::object key = path_join(folder, nb::str("wallet.key"));
        if (!nb::cast<bool>(call_cached("os.path.islink", folder)) &&
            nb::cast<bool>(call_cached("os.path.isdir", folder)) &&
            nb::cast<bool>(call_cached("os.path.lexists", key)))
            found.append(folder);
    }
}

// What register() says where it finds no wallet.key and has no invite code:
// without one it comes back to a wallet, so the folder is most often a
// mistyped path or a relative one read from another current directory, and
// making a new wallet there would give the agent another identity unasked.
// It names the folder it looked in, the data directories with a wallet.key
// it can see (the one configured before this call, the default one, those
// beside the folder looked in), and how to make a new wallet there for one
// who means it. Nothing is made to tell it.
nb::object no_wallet_refusal(nb::handle dir, nb::handle given, nb::handle configured_before) {
    Message msg;
    msg << "No wallet.key found: " << Repr{dir} << " is no data directory";
    if (!nb::cast<bool>(call_cached("os.path.isdir", dir))) {
        msg << " (there is no such folder)";
    } else {
        // A folder register() made keeps its instance key and tracking
        // store beside the wallet.key: without the key it is one whose key
        // went, not one register() never ran in.
        nb::list kept;
        for (const char* name : {".brindlecap-data-dir", "instance-key", "tracking.db"})
            if (nb::cast<bool>(call_cached("os.path.lexists", path_join(dir, nb::str(name)))))
                kept.append(nb::str(name));
        if (nb::len(kept) == 0)
            msg << " (it holds no wallet.key: register() has not run there)";
        else
            msg << " (it holds no wallet.key, though it holds what register() makes beside "
                   "one, "
                << nb::str(", ").attr("join")(kept)
                << ": its wallet.key was removed or moved; put it back there to come back to "
                   "that wallet)";
    }
    nb::object text = call_cached("os.fspath", given);
    if (nb::isinstance<nb::str>(text) &&
        !nb::cast<bool>(call_cached("os.path.isabs", expanduser(text)))) {
        msg << "; " << Repr{text} << " is a relative path, read from the current directory "
            << Repr{call_cached("os.getcwd")};
    }
    msg << ". register() without an invite code logs in with a data directory's wallet.key; "
           "here it would register a new wallet, another identity, which needs an invite code. ";
    nb::list candidates;
    auto consider = [&](nb::handle folder) {
        if (folder.equal(dir) || truthy(candidates.attr("__contains__")(folder))) return;
        if (nb::cast<bool>(
                call_cached("os.path.lexists", path_join(folder, nb::str("wallet.key")))))
            candidates.append(folder);
    };
    if (!configured_before.is_none()) consider(canonical_data_dir(configured_before));
    consider(canonical_data_dir(nb::none()));
    nb::list beside;
    wallet_folders_in(call_cached("os.path.dirname", dir), call_cached("os.path.basename", dir),
                      beside, 3);
    for (nb::handle folder : owned_elements(beside)) consider(folder);
    if (nb::len(candidates) == 1) {
        msg << "The data directory with a wallet.key is " << Repr{candidates[0]}
            << ": to come back to it, call register(data_dir=" << Repr{candidates[0]} << "). ";
    } else if (nb::len(candidates) > 1) {
        msg << "Data directories with a wallet.key: "
            << nb::str(", ").attr("join")(
                   call_cached("builtins.map", cached("builtins.repr"), candidates))
            << ": to come back to one, call register(data_dir=...) with its path. ";
    } else {
        msg << "To come back to a data directory registered before, give its full path: "
               "register(data_dir=...). ";
    }
    msg << "To register a new wallet in " << Repr{dir}
        << ", call register(invite_code=...) or set BRINDLECAP_INVITE_CODE. Nothing was made "
           "there.";
    return msg.build();
}

// What register() says of a wallet.key that holds no key (empty, cut,
// damaged): the file is named, with what it holds, and nothing is changed;
// the key is put back by the user, as only the user has a copy of it.
nb::object unusable_wallet_key(nb::handle dir, nb::handle stored) {
    nb::object path = path_join(dir, nb::str("wallet.key"));
    Message msg;
    msg << kInvalidKey << " The data directory's wallet.key, " << Repr{path} << ", holds "
        << call("brindlecap.auth._key_text_account", stored)
        << ": it is no wallet key (an empty, cut or damaged file). Put the wallet's private key "
           "back in it (the 64 hexadecimal characters), or log in with the key: "
           "login(private_key=...)";
    nb::list backups;
    try {
        nb::object names =
            call_cached("builtins.sorted", brindlecap::py::os().attr("listdir")(dir));
        for (nb::handle name : owned_elements(names))
            if (truthy(name.attr("startswith")("wallet.key.")) &&
                truthy(name.attr("endswith")(".bak")) && nb::len(backups) < 3)
                backups.append(path_join(dir, name));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    if (nb::len(backups) > 0) {
        msg << " (keys kept beside it before a login replaced them: "
            << nb::str(", ").attr("join")(
                   call_cached("builtins.map", cached("builtins.repr"), backups))
            << ")";
    }
    msg << ". Nothing was changed.";
    return msg.build();
}

// What register() says where the platform does not know the data
// directory's wallet: the wallet was registered at another platform (a
// server_url that changed), or at one started anew that kept no wallets (the
// loopback platform keeps them in memory only). The platform's own words
// first, then which platform refused which wallet and the two ways out; an
// invite code given is said to be unused, as a data directory with a
// wallet.key registers no second wallet. Nothing is changed to tell it,
// but the process's data directory, which register(data_dir=...) moved
// before it logged in: where it is now, and the way back (`before`, the
// one configured before, or None where it did not move).
nb::object unknown_wallet_refusal(nb::handle refused, nb::handle server_url, nb::handle address,
                                  nb::handle dir, nb::handle invite_code, nb::handle before) {
    Message msg;
    msg << refused << ": the platform at "
        << Repr{call("brindlecap.auth._shown_url", str_of(server_url))}
        << " does not know the wallet " << Repr{address} << " of the data directory " << Repr{dir}
        << " (its wallet.key): it was registered at another platform, or at one started anew "
           "that kept no wallets (the loopback platform keeps them in memory only). To come "
           "back to it, call configure(server_url=...) with the address of the platform it was "
           "registered at, then register(); for a new wallet at this platform, use a new data "
           "directory: register(invite_code=..., data_dir=...).";
    if (!invite_code.is_none())
        msg << " The invite code given was not used: a data directory with a wallet.key "
               "registers no other wallet.";
    if (before.is_none()) {
        msg << " Nothing was changed.";
    } else {
        msg << " This process's data directory is now " << Repr{dir}
            << " (register(data_dir=...) moves it there, as configure(data_dir=...) does); to go "
               "back to "
            << Repr{before} << ", call configure(data_dir=" << Repr{before}
            << "). Nothing else was changed.";
    }
    return msg.build();
}

// Whether register() was handed an invite code of its own (a blank text
// counts as none given).
bool invite_given(nb::handle code) {
    return nb::isinstance<nb::str>(code) && nb::len(code.attr("strip")()) != 0;
}

// What register() says when it came back to a data directory's wallet with
// an invite code in hand: the code made nothing, and a user who meant a new
// wallet learns where one is made. A warning, as the call itself did what it
// does for a folder with a wallet.key.
void warn_invite_unused(nb::handle dir, nb::handle address) {
    Message msg;
    msg << "The invite code given was not used: a data directory with a wallet.key registers "
           "no other wallet. register() logged in as the wallet "
        << Repr{address} << " of the data directory " << Repr{dir}
        << " (its wallet.key). For a new wallet, use a new data directory: "
           "register(invite_code=..., data_dir=...).";
    warn(msg.build());
}

// A new wallet.key made in a folder inside another wallet's data directory
// (a data_dir written below the first agent's, as <agent>/two): allowed, as
// any folder is, but said, since whatever moves, copies or removes the
// outer folder takes the inner wallet with it unseen. The nearest enclosing
// folder with a wallet.key is named, with the way to give the new wallet a
// folder of its own. Only the folders above are looked at, one lstat each.
void warn_inside_other_data_dir(const char* call_name, nb::handle dir) {
    nb::object child = nb::borrow(dir);
    nb::object parent = call_cached("os.path.dirname", child);
    while (!parent.equal(child)) {
        if (nb::cast<bool>(
                call_cached("os.path.lexists", path_join(parent, nb::str("wallet.key"))))) {
            nb::object beside = path_join(call_cached("os.path.dirname", parent),
                                          call_cached("os.path.basename", dir));
            Message msg;
            msg << call_name << " wrote a new wallet.key in " << Repr{dir}
                << ", which lies inside the data directory " << Repr{parent}
                << " (it holds a wallet.key of its own): whatever moves, copies or removes that "
                   "folder takes this one with it. To give this data directory a place of its own, "
                   "move "
                << Repr{dir} << " out of it (as " << Repr{beside}
                << ") and configure(data_dir=...) with its new path; nothing of the outer data "
                   "directory was changed.";
            warn(msg.build());
            return;
        }
        child = parent;
        parent = call_cached("os.path.dirname", child);
    }
}

// A platform refusal said again in this module's words: the new error keeps
// what the platform answered (its `reason` and HTTP `status_code`, which code
// that branches on the refusal reads), with the refusal as its cause.
[[noreturn]] void raise_restated(nb::handle type, nb::handle message, nb::handle refused) {
    nb::dict answered;
    for (const char* field : {"reason", "status_code"}) {
        if (nb::hasattr(refused, field)) answered[field] = refused.attr(field);
    }
    nb::object exc = nb::borrow(type)(message, **answered);
    PyException_SetCause(exc.ptr(), Py_NewRef(refused.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(refused.ptr()));
    raise_instance(exc);
}

// What login() says of a private key it cannot use: what it was given (an
// address, a path, bytes, a text of another length), never the key.
[[noreturn]] void raise_unusable_login_key(nb::handle private_key, nb::handle cause) {
    Message msg;
    msg << kInvalidKey << " login() got " << call("brindlecap.auth._key_text_account", private_key)
        << ".";
    if (cause.is_valid() && !cause.is_none()) raise_from(PyExc_ValueError, msg.build(), cause);
    raise(PyExc_ValueError, msg);
}

}  // namespace

static nb::object do_register(Bound& a) {
    nb::object invite_code = a[0], data_dir = a[1], market_id = a[2], bootstrap = a[3];
    nb::dict cfg = config();
    // Every argument is judged before anything is stored or made.
    check_invite_code(invite_code);
    if (!data_dir.is_none()) {
        if (!nb::cast<bool>(call_cached(
                "builtins.isinstance", data_dir,
                nb::make_tuple(nb::handle((PyObject*)&PyUnicode_Type), cached("os.PathLike"))))) {
            raise(PyExc_TypeError, Message() << "data_dir must be str or PathLike, got "
                                             << value_type_name(data_dir) << ".");
        }
        checked_data_dir(data_dir);
    }
    nb::object market = market_id.is_none() ? nb::none() : checked_market_id(market_id);
    nb::object configured_before = cfg.attr("get")("data_dir");
    nb::object selected = data_dir.is_none() ? configured_before : data_dir;
    nb::object canonical = canonical_data_dir(selected);
    keep_running_search_identity("register()", canonical, KeyCheck::stored);
    nb::object stored = global("_read_wallet_key")(canonical);
    bool new_wallet = stored.is_none();
    // A searching agent of another process in the folder keeps its wallet
    // and its runtime: held (and released as this call ends) before anything
    // is judged or made there.
    nb::object folder_hold = nb::none();
    if (new_wallet || truthy(bootstrap)) {
        folder_hold = hold_folder_for_change(
            canonical, new_wallet ? "register() would register a new wallet there"
                                  : "register(bootstrap_runtime=True) would make its runtime "
                                    "there again");
    }
    // The data directory this call moves the process from, said if the
    // platform refuses the wallet there.
    nb::object moved_from = nb::none();
    if (!data_dir.is_none()) {
        nb::object previous = canonical_data_dir(configured_before);
        if (!compare(previous, canonical, Py_EQ)) moved_from = previous;
    }
    cfg["data_dir"] = canonical;
    if (!market.is_none()) cfg["market_id"] = market;
    if (new_wallet) {
        // No wallet to come back to and no invite code to make one: said
        // before anything is made, as the folder may be none of the agent's.
        nb::object given = invite_code.is_none()
                               ? call_cached("os.environ.get", "BRINDLECAP_INVITE_CODE")
                               : nb::object(invite_code);
        bool usable = !call("brindlecap.auth._normalize_invite_code", given).is_none();
        // A store whose key file is gone is its wallet's still.
        refuse_foreign_store("register()", canonical, nb::none(), usable);
        if (!usable) {
            raise(
                PyExc_ValueError,
                no_wallet_refusal(canonical, selected.is_none() ? nb::object(canonical) : selected,
                                  data_dir.is_none() ? nb::object(nb::none()) : configured_before));
        }
    }
    if (!new_wallet) refuse_foreign_store("register()", canonical, stored, false);
    // Created owner-only and marked as the agent's; an existing directory keeps its mode.
    call_cached("brindlecap._local_state_permissions.ensure_private_dir", canonical);
    nb::object code, key;
    if (new_wallet) {
        code = global("_resolve_invite_code")(invite_code);
        // Stored once the platform has accepted the wallet (below): a key
        // the platform never saw is no identity worth keeping.
        key = call_cached("secrets.token_hex", 32);
    } else {
        code = global("_resolve_optional_invite_code")(invite_code);
        key = stored;
    }
    nb::object auth_key = global("_normalize_key")(key);
    nb::object manager = nb::none();
    nb::object auth_mod = import("brindlecap.auth");
    try {
        try {
            manager = auth_mod.attr("AuthManager")(auth_key, cfg["server_url"],
                                                   nb::arg("invite_code") = code,
                                                   nb::arg("register_wallet") = new_wallet);
            manager.attr("authenticate")();
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
            nb::object err = caught_value(e);
            if (e.matches(PyExc_ConnectionError)) raise_unreachable(cfg["server_url"], err);
            if (e.matches(auth_mod.attr("RegistrationError"))) {
                raise_restated(auth_mod.attr("RegistrationError"),
                               (Message() << "Registration failed: " << err
                                          << ". Contact support if this persists.")
                                   .build(),
                               err);
            }
            if (!new_wallet && !manager.is_none() && e.matches(auth_mod.attr("AuthError")) &&
                compare(call_cached("builtins.getattr", err, "reason", nb::none()),
                        nb::str("wallet_not_registered"), Py_EQ)) {
                raise_restated(auth_mod.attr("AuthError"),
                               unknown_wallet_refusal(err, cfg["server_url"],
                                                      manager.attr("get_wallet_address")(),
                                                      canonical, invite_code, moved_from),
                               err);
            }
            if (e.matches(auth_mod.attr("InvalidKeyError"))) {
                if (!new_wallet)
                    raise_from(PyExc_ValueError, unusable_wallet_key(canonical, stored), err);
                raise_from(PyExc_ValueError, nb::str(kInvalidKey), err);
            }
            throw;
        }
    } catch (nb::python_error& e) {
        // The platform accepted the wallet before a later step failed: the
        // key is registered, so it is kept for the next start.
        if (new_wallet && !manager.is_none() &&
            truthy(call_cached("builtins.getattr", manager, "_registration_acknowledged", false))) {
            global("_write_wallet_key")(canonical, key);
        }
        throw;
    }
    if (new_wallet) {
        global("_write_wallet_key")(canonical, key);
        warn_inside_other_data_dir("register()", canonical);
    }
    nb::setattr(module(), "_auth_manager", manager);
    if (truthy(bootstrap)) {
        global("_resolve_active_named_universe")(manager);
        global("_propagate_auth")(manager, nb::arg("strict") = true);
    } else {
        set_active_or_warn(manager);
    }
    nb::object address = manager.attr("get_wallet_address")();
    if (auto_heartbeat()) global("inject_heartbeat")();
    if (!new_wallet && invite_given(invite_code)) warn_invite_unused(canonical, address);
    return global("WalletRegistration")(nb::arg("address") = address);
}

static nb::object do_login(Bound& a) {
    nb::object private_key = a[0], bootstrap = a[1];
    if (private_key.is_none()) raise(PyExc_ValueError, kInvalidKey);
    // A key is text, as wallet.key holds it: anything else (its bytes, a
    // path object) is said as what it is, before anything is made.
    if (!nb::isinstance<nb::str>(private_key)) raise_unusable_login_key(private_key, nb::handle());
    nb::dict cfg = config();
    nb::object canonical = canonical_data_dir(cfg["data_dir"]);
    keep_running_search_identity("login()", canonical, KeyCheck::given, private_key);
    nb::object stored = global("_read_wallet_key")(canonical);
    bool replacing = !stored.is_none() && !same_wallet_key(stored, private_key);
    // A searching agent of another process in the folder keeps its key and
    // its runtime: held (and released as this call ends) before anything is
    // judged, kept aside or written there.
    nb::object folder_hold = nb::none();
    if (stored.is_none() || replacing || truthy(bootstrap)) {
        folder_hold = hold_folder_for_change(
            canonical, stored.is_none() || replacing
                           ? "login() would put another wallet.key there"
                           : "login(bootstrap_runtime=True) would make its runtime there again");
    }
    refuse_foreign_store("login()", canonical, private_key, false);
    cfg["data_dir"] = canonical;
    // The agent acts as the key it logs in with, so once the platform has
    // accepted it that key is what the file holds (a mistyped key never
    // replaces a working one). A different key already on disk is an
    // identity of its own: it is kept aside before the platform is told, so
    // a backup that cannot be made refuses the login while the file still
    // names the identity the platform last saw. A key already kept is not
    // kept again.
    nb::object kept = nb::none(), made = nb::none();
    if (replacing) {
        kept = find_wallet_backup(canonical, stored);
        if (kept.is_none()) kept = made = back_up_wallet_key(canonical, stored);
    }
    nb::object auth_key = global("_normalize_key")(private_key);
    nb::object auth_mod = import("brindlecap.auth");
    nb::object manager;
    try {
        try {
            manager = auth_mod.attr("AuthManager")(auth_key, cfg["server_url"]);
            manager.attr("authenticate")();
        } catch (nb::python_error& e) {
            if (!is_ordinary(e)) throw;
            nb::object err = caught_value(e);
            if (e.matches(auth_mod.attr("InvalidKeyError")))
                raise_unusable_login_key(private_key, err);
            if (e.matches(PyExc_ConnectionError)) raise_unreachable(cfg["server_url"], err);
            if (e.matches(auth_mod.attr("AuthError"))) {
                raise_restated(
                    auth_mod.attr("AuthError"),
                    nb::str("Authentication failed. Verify your private key is correct."), err);
            }
            throw;
        }
    } catch (nb::python_error&) {
        // The stored key stays in wallet.key: the copy made for this login
        // keeps nothing the file does not.
        if (!made.is_none()) {
            try {
                brindlecap::py::os().attr("unlink")(made);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
        }
        throw;
    }
    if (replacing) {
        log("warning", "Kept the different wallet key stored at %s in %s before replacing it",
            {global("_wallet_key_path")(canonical), kept});
    }
    // Made only now: a login the platform refused makes nothing (the
    // folder may be a mistyped path), and a stored key exists only in a
    // folder that is there.
    call_cached("brindlecap._local_state_permissions.ensure_private_dir", canonical);
    global("_write_wallet_key")(canonical, private_key);
    if (stored.is_none()) warn_inside_other_data_dir("login()", canonical);
    nb::setattr(module(), "_auth_manager", manager);
    if (truthy(bootstrap)) {
        global("_propagate_auth")(manager, nb::arg("strict") = true);
    } else {
        set_active_or_warn(manager);
    }
    return global("AuthToken")(nb::arg("token") = manager.attr("get_token")(),
                               nb::arg("expires_at") = manager.attr("get_token_expiry")());
}

// Under a running search, a configure() that would move it to another data
// directory or platform is refused whole: every option is judged first, in
// the caller's order, and those before the first faulty one are stored only
// once none of them would move the search, so that a refusal changes
// nothing. Without a search the options are stored as they always are,
// those before a faulty one kept.
static void keep_running_search_under(nb::handle checked) {
    for (nb::handle item : owned_elements(checked)) {
        nb::object key = item[0], value = item[1];
        if (key.equal(nb::str("data_dir")))
            keep_running_search_identity("configure(data_dir=...)", canonical_data_dir(value),
                                         KeyCheck::none);
        else if (key.equal(nb::str("server_url")))
            keep_running_search_platform("configure(server_url=...)", value);
    }
}

static nb::object do_configure(nb::kwargs kwargs) {
    nb::dict valid = nb::borrow<nb::dict>(global("_VALID_OPTIONS"));
    nb::object rotation_names = global("_ROTATION_SETTING_OPTIONS");
    nb::dict cfg = config();
    nb::dict updates;
    nb::list checked;
    auto store_checked = [&] {
        keep_running_search_under(checked);
        for (nb::handle item : owned_elements(checked)) {
            nb::object key = item[0], value = item[1];
            updates[key] = value;
            cfg[key] = value;
        }
    };
    for (auto [name, value_h] : kwargs) {
        nb::object value = nb::borrow(value_h);
        try {
            if (!valid.contains(name)) {
                nb::object names =
                    nb::str(", ").attr("join")(call_cached("builtins.sorted", valid));
                raise(PyExc_ValueError, Message() << "Unknown configuration option: '" << name
                                                  << "'. Valid options: " << names);
            }
            nb::object expected = valid[name];
            if (!nb::cast<bool>(call_cached("builtins.isinstance", value, expected))) {
                raise(PyExc_ValueError,
                      Message() << "Option '" << name << "' expects "
                                << global("_expected_type_name")(expected) << ", got "
                                << nb::borrow(Py_TYPE(value.ptr())).attr("__name__") << ".");
            }
            nb::str key = nb::borrow<nb::str>(name);
            if (key.equal(nb::str("data_dir"))) {
                value = checked_data_dir(value);
            } else if (key.equal(nb::str("server_url"))) {
                value = call("brindlecap.auth._validate_server_url", value);
            } else if (key.equal(nb::str("named_universe"))) {
                value = value.attr("strip")();
                if (nb::len(value) == 0) raise(PyExc_ValueError, "named_universe cannot be empty.");
                Py_ssize_t bytes = nb::len(value.attr("encode")("utf-8", "surrogatepass"));
                if (bytes > kMaxNamedUniverseBytes) {
                    raise(PyExc_ValueError,
                          Message() << "named_universe must be at most " << kMaxNamedUniverseBytes
                                    << " bytes long, got " << (long long)bytes << ".");
                }
                if (global("_safe_named_universe")(value).is_none()) {
                    raise(PyExc_ValueError, "named_universe must be a single safe path segment.");
                }
            }
            checked.append(nb::make_tuple(key, value));
        } catch (nb::python_error&) {
            store_checked();
            throw;
        }
    }
    store_checked();
    nb::dict rotation;
    for (auto [k, v] : updates) {
        if (rotation_names.attr("__contains__")(k).is(Py_True)) rotation[k] = v;
    }
    if (nb::len(rotation) == 0) return nb::none();
    nb::object prefs = import("brindlecap._spinprefs");
    nb::object dir = canonical_data_dir(call_cached("os.fspath", cfg["data_dir"]));
    call_cached("brindlecap._local_state_permissions.ensure_private_dir", dir);
    nb::object u = cfg.attr("get")("named_universe");
    if (!truthy(u)) u = nb::str("default");
    nb::dict context;
    context["current_market"] = "crypto";
    context["market"] = "crypto";
    context["current_universes"] = call_cached("builtins.list", nb::make_tuple(u));
    context["named_universes"] = call_cached("builtins.list", nb::make_tuple(u));
    nb::dict current;
    if (path_exists(prefs.attr("settings_path_for_data_dir")(dir))) {
        current = nb::borrow<nb::dict>(
            prefs.attr("load_spinprefs")(dir, nb::arg("catalog_context") = context)
                .attr("model_dump")());
    }
    for (auto [k, v] : rotation) current[k] = v;
    if (!current.contains("market")) current["market"] = context.attr("get")("market");
    if (!current.contains("named_universes")) {
        current["named_universes"] = nb::list(context.attr("get")("named_universes"));
    }
    if (!current.contains("rotation_seed")) current["rotation_seed"] = 0;
    prefs.attr("write_spinprefs")(dir, current);
    return nb::none();
}

static nb::object inject_heartbeat(nb::handle working_dir) {
    if (!auto_heartbeat()) return nb::none();
    nb::object path = global("_find_heartbeat")(working_dir);
    if (path.is_none()) return nb::none();
    nb::object text;
    try {
        text = read_text(path);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        log("warning", "Failed to read HEARTBEAT.md at %s: %s", {path, caught_value(e)});
        return nb::none();
    }
    if (text.attr("__contains__")("## [BrindleCap]").is(Py_True)) return nb::none();
    if (nb::len(text) && !truthy(text.attr("endswith")("\n"))) text = text + nb::str("\n");
    text = text + nb::str("\n") + global("_HEARTBEAT_STATIC_SECTION");
    try {
        write_text(path, text);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        log("warning", "Failed to write HEARTBEAT.md at %s: %s", {path, caught_value(e)});
    }
    return nb::none();
}

static nb::object update_nudge(nb::handle trigger) {
    try {
        if (!auto_heartbeat()) return nb::none();
        nb::dict texts = nb::borrow<nb::dict>(global("_NUDGE_TEXTS"));
        if (!texts.contains(trigger)) return nb::none();
        nb::object path = global("_find_heartbeat")();
        if (path.is_none()) return nb::none();
        nb::object line = texts[trigger];
        nb::object text = read_text(path);
        if (text.attr("__contains__")(line).is(Py_True)) return nb::none();
        if (nb::len(text) && !truthy(text.attr("endswith")("\n"))) text = text + nb::str("\n");
        write_text(path, text + line + nb::str("\n"));
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        log("warning", "update_nudge failed: %s", {caught_value(e)});
    }
    return nb::none();
}

// What a login() without its key is told: the argument is the wallet's
// private key, and a data directory keeps its wallet's key in wallet.key,
// with which register() logs in by itself. Named for the configured data
// directory when it can be told; nothing is made or changed to tell it.
static nb::object login_without_key() {
    Message said;
    said << "login()'s argument is the wallet's private key, private_key: the text a data "
            "directory's wallet.key holds";
    nb::object dir, key_file;
    try {
        nb::dict cfg = config();
        if (cfg.contains("data_dir")) {
            dir = canonical_data_dir(cfg["data_dir"]);
            key_file = path_join(dir, nb::str("wallet.key"));
        }
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        dir = key_file = nb::object();
    }
    if (key_file.is_valid()) {
        said << " (the data directory " << Repr{dir} << " keeps it in " << Repr{key_file};
        if (!path_exists(key_file)) said << ", which does not exist yet";
        said << ")";
    }
    said << ". To come back to a data directory registered before, call register() (no invite "
            "code is needed): it logs in with the key its wallet.key holds; login(private_key=...) "
            "logs in with a key you give and stores it there";
    return said.build();
}

void bind_entry_points(nb::module_& m) {
    nb::object none = nb::none();
    def(
        m, "register", {"invite_code", "data_dir", "market_id", "bootstrap_runtime"}, 0,
        nb::make_tuple(none, none, none, false), [](Bound& a) { return do_register(a); },
        "register(invite_code: Optional[str] = None, data_dir: Optional[str] = None, market_id: "
        "Optional[int] = None, bootstrap_runtime: bool = False) -> WalletRegistration\n\n"
        "First-run or idempotent wallet registration.");
    def(
        m, "login", {"private_key", "bootstrap_runtime"}, 1, nb::make_tuple(false),
        [](Bound& a) { return do_login(a); },
        "login(private_key: str, bootstrap_runtime: bool = False) -> AuthToken\n\n"
        "Login for returning agents with existing private key.",
        login_without_key);
    bind_function(
        m, "configure",
        [](nb::args args, nb::kwargs kwargs) {
            if (args.size() != 0) {
                raise(PyExc_TypeError, Message() << "configure() takes exactly 0 positional "
                                                    "arguments ("
                                                 << args.size() << " given)");
            }
            return do_configure(kwargs);
        },
        "configure(**kwargs) -> None\n\nSet library configuration options.");
    def(
        m, "inject_heartbeat", {"working_dir"}, 0, nb::make_tuple(none),
        [](Bound& a) { return inject_heartbeat(a[0]); },
        "inject_heartbeat(working_dir: str = None) -> None\n\nCalled by register() and "
        "search_templates during search startup.");
    bind_function(
        m, "update_nudge",
        [](nb::args args, nb::kwargs kwargs) {
            nb::object trigger;
            if (args.size() > 1) {
                raise(PyExc_TypeError, Message() << "update_nudge() takes exactly 1 positional "
                                                    "argument ("
                                                 << args.size() << " given)");
            }
            if (args.size() == 1) {
                if (kwargs.contains("trigger")) {
                    raise(PyExc_TypeError,
                          "update_nudge() got multiple values for keyword "
                          "argument 'trigger'");
                }
                trigger = nb::borrow(args[0]);
            } else {
                if (!kwargs.contains("trigger")) {
                    raise(PyExc_TypeError,
                          "update_nudge() takes exactly 1 positional argument (0 given)");
                }
                trigger = kwargs["trigger"];
            }
            return update_nudge(trigger);
        },
        "update_nudge(trigger: str, **context) -> None\n\nCalled by search_templates "
        "when nudge trigger conditions are met.\n\nTriggers: discovery_rate_declining, "
        "era_change, first_signal, 10_signals, strategy_unlock.");
    def0(
        m, "get_agents_md_fragment", [] { return global("_AGENTS_MD_FRAGMENT"); },
        "get_agents_md_fragment() -> str");
}

}  // namespace brindlecap::joinflow

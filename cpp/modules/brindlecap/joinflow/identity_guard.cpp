// brindlecap.joinflow: what keeps the wallet of a data directory's tracking
// store and of a running search as they are. A process has one wallet and
// one data directory at a time, which a running search sends and polls as;
// and a store's rows are its author's, whose passes only that wallet's
// token can send and poll.

#include "identity_guard.hpp"

#include "common.hpp"

namespace brindlecap::joinflow {

namespace {

nb::object attr_of(nb::handle o, const char* name) {
    if (o.is_none()) return nb::none();
    return call_cached("builtins.getattr", o, name, nb::none());
}

// The address of the wallet whose key is `key`, or None for no key.
nb::object address_of_key(nb::handle key) {
    if (!key.is_valid() || key.is_none()) return nb::none();
    return call("brindlecap.auth._wallet_address_of_key", key);
}

bool same_address(nb::handle a, nb::handle b) {
    return nb::isinstance<nb::str>(a) && nb::isinstance<nb::str>(b) &&
           a.attr("lower")().equal(b.attr("lower")());
}

// The search of this process that runs now, or None. The search module is
// looked up, never imported: a process that has not loaded it runs none.
nb::object running_search() {
    nb::object legacy =
        import("sys").attr("modules").attr("get")("brindlecap.search_templates._legacy");
    nb::object handles = attr_of(legacy, "_active_handles");
    if (handles.is_none()) return nb::none();
    for (nb::handle h : owned_elements(call_cached("builtins.list", handles))) {
        if (truthy(attr_of(h, "_running")) && !truthy(attr_of(h, "_stopped"))) return nb::borrow(h);
    }
    return nb::none();
}

// The wallet a search's store files its rows under, or None.
nb::object search_wallet(nb::handle search) {
    nb::object wallet =
        attr_of(attr_of(attr_of(search, "_tracker"), "_identity"), "wallet_address");
    if (!nb::isinstance<nb::str>(wallet) || !truthy(wallet.attr("startswith")("0x")))
        return nb::none();
    return wallet;
}

[[noreturn]] void refuse_under_search(nb::handle search, const char* call_name, nb::handle dir,
                                      nb::handle wallet, const Message& would) {
    nb::object described = attr_of(search, "_described");
    if (!nb::isinstance<nb::str>(described)) described = nb::str("a search");
    Message msg;
    msg << call_name << " would " << would.build() << " while a search of this process runs ("
        << described << ", on the data directory " << Repr{dir};
    if (!wallet.is_none()) msg << " as the wallet " << Repr{wallet};
    msg << "): a running search sends and polls as the wallet of its own store, at the platform "
           "it began with, and a process has one wallet, one data directory and one platform at "
           "a time. Stop that search first (handle.stop(); a search whose handle was dropped: "
           "brindlecap.search_templates.stop()), then call "
        << call_name << " again. Nothing was changed.";
    raise(PyExc_RuntimeError, msg);
}

// How a store's authors are named: each wallet with what the store holds
// of it.
void name_authors(Message& msg, nb::handle authors) {
    msg << (nb::len(authors) == 1 ? "the wallet " : "the wallets ");
    Py_ssize_t i = 0;
    for (nb::handle author : owned_elements(authors)) {
        if (i++ != 0) msg << ", ";
        nb::object wallet = author.attr("wallet"), evaluations = author.attr("evaluations"),
                   submissions = author.attr("submissions");
        msg << Repr{wallet} << " (" << evaluations << " evaluations, " << submissions
            << " submissions)";
    }
}

}  // namespace

void keep_running_search_identity(const char* call_name, nb::handle canonical, KeyCheck key_check,
                                  nb::handle key) {
    nb::object search = running_search();
    if (search.is_none()) return;
    nb::object wallet = search_wallet(search);
    nb::object own_dir = attr_of(search, "_data_dir");
    own_dir = own_dir.is_none() ? nb::object(nb::none()) : canonical_data_dir(own_dir);
    if (!own_dir.is_none() && !own_dir.equal(canonical)) {
        refuse_under_search(search, call_name, own_dir, wallet,
                            Message()
                                << "move this process to the data directory " << Repr{canonical});
    }
    if (key_check == KeyCheck::none || wallet.is_none()) return;
    nb::object stored =
        key_check == KeyCheck::stored ? global("_read_wallet_key")(canonical) : nb::borrow(key);
    if (stored.is_none()) {
        refuse_under_search(search, call_name, own_dir, wallet,
                            Message() << "register a new wallet in " << Repr{canonical});
    }
    nb::object address = address_of_key(stored);
    // A text that is no key is refused by the call itself, in its own words.
    if (address.is_none() || same_address(address, wallet)) return;
    refuse_under_search(search, call_name, own_dir, wallet,
                        Message() << "log this process in as the wallet " << Repr{address});
}

void keep_running_search_platform(const char* call_name, nb::handle server_url) {
    nb::object search = running_search();
    if (search.is_none()) return;
    nb::object own = attr_of(search, "_platform_address");
    if (!nb::isinstance<nb::str>(own) || !nb::isinstance<nb::str>(server_url)) return;
    // An address is joined to each request's path with its trailing slashes
    // cut: written with or without them, it is the same platform.
    if (own.attr("rstrip")("/").equal(server_url.attr("rstrip")("/"))) return;
    nb::object own_dir = attr_of(search, "_data_dir");
    own_dir = own_dir.is_none() ? nb::object(nb::none()) : canonical_data_dir(own_dir);
    refuse_under_search(search, call_name, own_dir, search_wallet(search),
                        Message() << "move this process to the platform at "
                                  << Repr{call("brindlecap.auth._shown_url", server_url)}
                                  << " from the platform at "
                                  << Repr{call("brindlecap.auth._shown_url", own)}
                                  << ", where the search sends and polls,");
}

nb::object hold_folder_for_change(nb::handle canonical, const char* change) {
    return call("brindlecap._data_dir_lock.hold_for_change", canonical, change);
}

void refuse_foreign_store(const char* call_name, nb::handle canonical, nb::handle key,
                          bool invite_given) {
    nb::object address = address_of_key(key);
    // The wallet that logs in is asked after first: its own store answers
    // from the authors' indexes, never by counting the store's rows.
    nb::object authors = call("brindlecap.search_tracking.store_authors", canonical, address);
    if (nb::len(authors) == 0) return;
    if (!key.is_none() && address.is_none()) return;  // no key: the call says so itself
    for (nb::handle author : owned_elements(authors))
        if (same_address(nb::object(author.attr("wallet")), address)) return;
    nb::object store = path_join(canonical, nb::str("tracking.db"));
    nb::object key_file = path_join(canonical, nb::str("wallet.key"));
    bool login = std::string(call_name) == "login()";
    Message msg;
    if (key.is_none() && !invite_given) {
        msg << "No wallet.key found: " << Repr{canonical} << " holds the tracking store ("
            << Repr{store} << ") of ";
        name_authors(msg, authors);
        msg << " but not its wallet.key, the key file of the wallet that wrote it";
    } else {
        msg << call_name << " makes no other wallet the author of " << Repr{canonical}
            << "'s tracking store (" << Repr{store} << "): it is the store of ";
        name_authors(msg, authors);
        if (key.is_none())
            msg << ", whose wallet.key is missing";
        else
            msg << (login ? "; the key given is the wallet " : "; its wallet.key is the wallet ")
                << Repr{address} << "'s";
    }
    msg << ". To come back to the store's wallet, put its key file back at " << Repr{key_file}
        << " (the wallet's private key, 64 hexadecimal characters), or log in with its key: "
           "login(private_key=...). A wallet's passes are sent and polled under that wallet "
           "alone, so another wallet never takes over a store: for "
        << (key.is_none() ? "a new wallet" : "that wallet")
        << ", use a new data directory: register(invite_code=..., data_dir=...). Nothing was "
           "made or changed.";
    raise(PyExc_ValueError, msg);
}

}  // namespace brindlecap::joinflow

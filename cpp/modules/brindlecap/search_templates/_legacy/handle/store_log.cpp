// The search's line of a store log that another connection's read holds.

#include "store_log.hpp"

#include "common.hpp"
#include "counted_lines.hpp"

namespace brindlecap::search::handle {

void say_store_log(nb::handle self) {
    if (!flag(self, "_tracker_uses_persistent_store")) return;
    nb::object db = attr_or_none(attr_or_none(self, "_tracker"), "_db");
    nb::object held = attr_or_none(db, "log_held");
    nb::object line;
    if (PyDict_Check(held.ptr())) {
        line = held.attr("get")("line");
        if (!PyUnicode_Check(line.ptr())) return;
    }
    locked(self.attr("_lock"), [&] {
        // (the line in the errors, the account it was made from, whether it is over)
        nb::object said = attr_or_none(self, "_store_log_said");
        bool known = nb::isinstance<nb::tuple>(said) && nb::len(said) == 3;
        nb::object was = known ? nb::object(said[0]) : nb::object(nb::none());
        bool over = known && bp::truthy(said[2]);
        if (line.is_valid()) {
            if (known && !over && bp::compare(was, line, Py_EQ)) return;
            replace_line(self, over ? nb::object(nb::none()) : was, line);
            nb::setattr(self, "_store_log_said", nb::make_tuple(line, held, nb::bool_(false)));
            return;
        }
        if (!known || over) return;
        nb::object account = said[1];
        nb::object text = bp::Message()
                              .lit("The tracking store's log ")
                              .str(bp::builtin("repr")(account["path"]))
                              .lit(" held by a read open since ")
                              .str(account["since_text"])
                              .lit(" was let go by ")
                              .str(fault_clock())
                              .lit("; SQLite starts it again")
                              .build();
        replace_line(self, was, text);
        nb::setattr(self, "_store_log_said", nb::make_tuple(text, account, nb::bool_(true)));
    });
}

void look_at_store_log(nb::handle self) {
    if (!flag(self, "_tracker_uses_persistent_store")) return;
    nb::object tracker = attr_or_none(self, "_tracker");
    nb::object look = attr_or_none(tracker, "_look_at_log");
    if (look.is_none()) return;
    // The search's steps run their transactions on the store's connection
    // under its write lock: held, none is under way or begins meanwhile. A
    // lock another thread holds now is looked at on a later round.
    nb::object write_lock = self.attr("_tracker_write_lock");
    if (!bp::truthy(write_lock.attr("acquire")(nb::arg("blocking") = false))) return;
    try {
        look(nb::arg("between_commits") = true);
    } catch (...) {
        write_lock.attr("release")();
        throw;
    }
    write_lock.attr("release")();
    say_store_log(self);
}

}  // namespace brindlecap::search::handle

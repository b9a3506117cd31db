// brindlecap.joinflow: result records, the settings dictionary and its option
// tables, and the texts written into the agent's workspace files.

#include "common.hpp"

namespace brindlecap::joinflow {

// Sets up the module's result records, its settings with their type table, and the texts for the
// agent's workspace. All of it is stored as attributes of the Python module, and none is kept in
// C++ variables. The settings dictionary and the auth manager slot made here are the shared state
// of onboarding: choosing a universe writes to the settings, and the runtime bootstrap reads both.
// The texts are constants.
void bind_records(nb::module_& m) {
    nb::handle str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    nb::handle float_t = reinterpret_cast<PyObject*>(&PyFloat_Type);
    nb::object wallet = make_dataclass(m, "WalletRegistration", {field("address", str_t)});
    wallet.attr("__doc__") = "Returned by register() on successful wallet creation/re-auth.";
    m.attr("WalletRegistration") = wallet;

    nb::dict ns;
    // The hand-written form shows only the expiry: an expires_at of 12.5 prints as
    // AuthToken(token='<redacted>', expires_at=12.5). This keeps the token out of logs and
    // tracebacks that print the record.
    nb::handle scope = scope_named(m, "AuthToken");
    ns["__repr__"] = method_in(scope, "__repr__", [](nb::handle self) {
        return nb::object(nb::str("AuthToken(token='<redacted>', expires_at={})")
                              .format(repr_of(self.attr("expires_at"))));
    });
    // The token field is also marked to stay out of a generated repr, so it is left out even if
    // the method in the namespace is removed. Reading the attribute still gives the full token.
    nb::object token = make_dataclass(
        m, "AuthToken", {field("token", str_t).without_repr(), field("expires_at", float_t)},
        DataclassOptions{}, nb::handle(), ns);
    token.attr("__doc__") = "Returned by login() on successful authentication.";
    m.attr("AuthToken") = token;
}

void bind_settings(nb::module_& m) {
    nb::dict config;
    config["auto_heartbeat"] = true;
    config["data_dir"] = "~/.brindlecap/";
    // The platform's API base address; a deployment points it elsewhere with
    // configure(server_url=...).
    config["server_url"] = "https://api.brindlecap.net";
    // Keeps the built-in address apart from the setting; the local bootstrap falls back to it when
    // the setting is falsy.
    m.attr("_DEFAULT_SERVER_URL") = config["server_url"];
    // What the unreachable-platform error tells the caller to do; a process
    // that registers on another's behalf (the background worker) names its
    // own way of giving the address.
    m.attr("_UNREACHABLE_ADVICE") =
        "if the platform runs elsewhere, call configure(server_url=...) first.";
    config["named_universe"] = "";
    config["market_id"] = 1;
    // Only the five options above start with a value. The others in the type table are absent
    // until set, so code that reads them must allow for a missing key.
    m.attr("_config") = config;
    // None means that no wallet is initialized. The runtime hand-off tests for it before it
    // bootstraps or rebuilds.
    m.attr("_auth_manager") = nb::none();

    nb::handle str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    nb::handle int_t = reinterpret_cast<PyObject*>(&PyLong_Type);
    nb::handle bool_t = reinterpret_cast<PyObject*>(&PyBool_Type);
    nb::handle float_t = reinterpret_cast<PyObject*>(&PyFloat_Type);
    nb::handle list_t = reinterpret_cast<PyObject*>(&PyList_Type);
    // Maps an option to its type, or to a tuple when several are allowed, which is the form
    // isinstance takes. An option added here with a tuple is also named properly by
    // _expected_type_name.
    nb::dict valid;
    valid["auto_heartbeat"] = bool_t;
    // PathLike admits pathlib paths besides plain text.
    valid["data_dir"] = nb::make_tuple(str_t, resolve("os.PathLike"));
    valid["server_url"] = str_t;
    valid["named_universe"] = str_t;
    valid["market_id"] = int_t;
    // Both types are listed because a Python int is not an instance of float: 4 and 0.5 both fit.
    valid["feature_budget_gb"] = nb::make_tuple(int_t, float_t);
    valid["market"] = str_t;
    valid["named_universes"] = list_t;
    valid["algorithm"] = str_t;
    valid["family"] = str_t;
    valid["subfamily"] = str_t;
    valid["rotation_frequency"] = str_t;
    valid["rotation_seed"] = int_t;
    m.attr("_VALID_OPTIONS") = valid;
    // Each name here is also in the type table above, and none has a default in the settings. A
    // new rotation option belongs in both places.
    nb::set rotation;
    for (const char* k : {"feature_budget_gb", "market", "named_universes", "algorithm", "family",
                          "subfamily", "rotation_frequency", "rotation_seed"}) {
        rotation.add(nb::str(k));
    }
    m.attr("_ROTATION_SETTING_OPTIONS") = rotation;
    // Turns an entry of the type table into words for a message: the pair of int and float gives
    // "int or float", and a single bool gives "bool".
    def(
        m, "_expected_type_name", {"expected_type"}, 1, nb::tuple(),
        [](Bound& a) -> nb::object {
            if (nb::isinstance<nb::tuple>(a[0])) {
                nb::list names;
                // Uses the bare class name, so os.PathLike appears as "PathLike" without its
                // module.
                for (nb::handle t : a[0]) names.append(t.attr("__name__"));
                return nb::str(" or ").attr("join")(names);
            }
            return a[0].attr("__name__");
        },
        "_expected_type_name(expected_type) -> str");
}

void bind_texts(nb::module_& m) {
    // Starts with its own level-two heading and ends with a line break, so it can stand as a
    // section of a Markdown file. The items are unchecked boxes.
    m.attr("_HEARTBEAT_STATIC_SECTION") = nb::str(
        "## [BrindleCap] Search Monitoring\n"
        "\n"
        "Check these items to stay on top of your signal search:\n"
        "\n"
        "- [ ] **Search status**: Run `brindlecap.search_status()` \u2014 is the search running? "
        "Any errors to address?\n"
        "- [ ] **Discovery rate check**: Run `brindlecap.get_search_velocity()` \u2014 is your "
        "signals-per-hour trending up, stable, or declining?\n"
        "- [ ] **Suggestions**: Run `brindlecap.get_suggestions()` \u2014 are there "
        "underexplored function families or high-potential features to focus on?\n"
        "- [ ] **Milestone check**: How many signals have you found? Any new milestones (first "
        "signal, 10th signal, Strategy unlock at 100)?\n"
        "- [ ] **Strategy review**: If discovery rate is declining, consider: restarting with a "
        "different template, increasing n_jobs, or creating a custom template focused on "
        "high-potential areas.\n");
    // Each text is a single checklist item without a line break at its end, unlike the section
    // above, so code that joins several must add the breaks itself.
    nb::dict nudges;
    nudges["discovery_rate_declining"] =
        "- [ ] [BrindleCap] Search discovery rate has dropped significantly. Run analytics and "
        "consider adjusting your template.";
    nudges["era_change"] =
        "- [ ] [BrindleCap] New era detected. Your search will pause for re-sync. Check status "
        "after sync completes.";
    nudges["first_signal"] = "- [ ] [BrindleCap] First signal found! Check status for details.";
    nudges["10_signals"] =
        "- [ ] [BrindleCap] 10 signals found. Review analytics to see which functions/features "
        "work best.";
    nudges["strategy_unlock"] =
        "- [ ] [BrindleCap] Strategy search unlocked! You can now search for Strategies.";
    m.attr("_NUDGE_TEXTS") = nudges;
    // Like the heartbeat section, this brings its own heading and final line break.
    m.attr("_AGENTS_MD_FRAGMENT") = nb::str(
        "## BrindleCap Integration\n"
        "- Skills: Provided via `brindlecap.list_skills()` (returns bundle SKILL.md paths)\n"
        "- Tools: register, search, stop, status, analytics (via Python API)\n"
        "- Heartbeat: Auto-injected monitoring checklist\n");
}

}  // namespace brindlecap::joinflow

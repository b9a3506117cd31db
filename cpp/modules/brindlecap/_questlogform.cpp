// Table and index statements of the tracking database (SQLite, and the
// Postgres form made from it by two text replacements). Constants only.
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

// One column of a CREATE TABLE statement. Both parts are pasted into the SQL as they stand, with
// no quoting or checking, so they have to be valid SQL already. `def` is a std::string and not a
// char pointer because some definitions, such as those from eval_ref, are put together at run
// time.
struct Col {
    std::string name;
    std::string def;  // type and clauses after the name
};

// Joins the columns in the order given, one per line, with a comma after each but the last, since
// SQL rejects a trailing comma. Two columns a and b give "a ...,\n" and then "b ...\n" before the
// closing parenthesis. `cols` needs at least one entry to form a valid statement. Because of IF
// NOT EXISTS, a table already in the database keeps its old columns: a column added to a list here
// does not reach it through this statement.
std::string table(const std::string& name, const std::vector<Col>& cols) {
    std::string s = "CREATE TABLE IF NOT EXISTS " + name + " (\n";
    for (std::size_t i = 0; i < cols.size(); ++i) {
        s += "        " + cols[i].name + " " + cols[i].def;
        s += (i + 1 < cols.size()) ? ",\n" : "\n";
    }
    s += "    )";
    return s;
}

// The Postgres pass in the module body searches for exactly this text to turn it into SERIAL
// PRIMARY KEY. A change of wording or spacing here has to be made there too, or AUTOINCREMENT,
// which Postgres does not know, stays in its statements. In SQLite the keyword also keeps the ids
// of deleted rows from being handed out again.
const char* kAuto = "INTEGER PRIMARY KEY AUTOINCREMENT";
// The required form of the owner columns. The sims table spells out its own form without NOT NULL,
// so a row there may have no instance or author.
const char* kInstance = "INTEGER NOT NULL REFERENCES instances(id)";
const char* kAuthor = "INTEGER NOT NULL REFERENCES authors(id)";

std::string sims() {
    // The key is a text supplied by the writer, not a number the database counts up. The status
    // tables refer to it through their sim_id, so this table has to be created before them.
    return table("sims", {
                             {"id", "TEXT PRIMARY KEY"},
                             {"graph_json", "TEXT"},
                             {"era_number", "INTEGER"},
                             {"market_id", "INTEGER"},
                             {"pool_id", "INTEGER"},
                             {"named_universe", "TEXT NOT NULL"},
                             {"is_dates_json", "TEXT"},
                             {"metaparameters_json", "TEXT"},
                             {"search_state_json", "TEXT"},
                             {"frequency", "TEXT"},
                             {"resolved_context_json", "TEXT"},
                             {"status", "TEXT NOT NULL"},
                             {"progress", "REAL DEFAULT 0"},
                             {"created_at", "REAL NOT NULL"},
                             {"completed_at", "REAL"},
                             {"stats_json", "TEXT"},
                             {"pnl_json", "TEXT"},
                             {"error_msg", "TEXT"},
                             {"instance_id", "INTEGER REFERENCES instances(id)"},
                             {"author_id", "INTEGER REFERENCES authors(id)"},
                         });
}

// The signal table of a twin pair, or its strategy form.
std::string evaluations(bool strategy) {
    // The two forms differ in the name of this pool column, in one extra column right after it,
    // and in one more between the `rest` and `tail` groups. That makes 34 columns for signals and
    // 36 for strategies. Positions therefore shift between the twins, so an insert that goes by
    // position cannot serve both.
    std::vector<Col> c = {
        {"eval_id", kAuto},
        {"timestamp", "REAL NOT NULL"},
        {"era_number", "INTEGER NOT NULL"},
        {strategy ? "strategy_pool_id" : "signal_pool_id", "TEXT NOT NULL"},
    };
    if (strategy) c.push_back({"strategy_signal_pool", "TEXT NOT NULL"});
    std::vector<Col> rest = {
        {"graph_json", "TEXT NOT NULL"},
        {"tree_depth", "INTEGER NOT NULL"},
        {"rotation_families_json", "TEXT"},
        {"passed_thresholds", "INTEGER NOT NULL"},
        {"sharpe", "REAL NOT NULL"},
        {"returns", "REAL NOT NULL"},
        {"turnover", "REAL NOT NULL"},
        {"drawdown", "REAL NOT NULL"},
        {"delta_exposure", "REAL NOT NULL"},
        {"max_weight", "REAL NOT NULL"},
        {"quality_score", "REAL NOT NULL"},
        {"agent_is_correlation", "REAL NOT NULL"},
        {"per_column_stats_json", "TEXT"},
        {"rejection_reason", "TEXT"},
        {"named_universe", "TEXT NOT NULL"},
        {"metaparameters", "TEXT NOT NULL"},
        {"submitted", "INTEGER NOT NULL DEFAULT 0"},
        {"depthgauge_json", "TEXT"},
    };
    c.insert(c.end(), rest.begin(), rest.end());
    // Placed before `tail`, so the columns from source to author_id close both forms in the same
    // order.
    if (strategy) c.push_back({"referenced_signal_ids_json", "TEXT"});
    std::vector<Col> tail = {
        {"source", "TEXT NOT NULL DEFAULT 'search'"},
        {"expression_elapsed_seconds", "REAL"},
        {"is_correlation", "REAL"},
        {"is_pnl_mi", "REAL"},
        {"agent_is_pnl_mi", "REAL"},
        {"failure_reason", "TEXT"},
        {"failure_detail", "TEXT"},
        {"stats_verdict_json", "TEXT"},
        {"correlation_verdict_json", "TEXT"},
        {"mi_verdict_json", "TEXT"},
        {"instance_id", kInstance},
        {"author_id", kAuthor},
    };
    c.insert(c.end(), tail.begin(), tail.end());
    return table(strategy ? "strategy_evaluations" : "signal_evaluations", c);
}

// The reference follows the twin: a strategy row points at strategy_evaluations and a signal row
// at signal_evaluations. It has no ON DELETE clause, so where foreign keys are enforced, an
// evaluation that still has such rows cannot be deleted.
std::string eval_ref(bool strategy) {
    return std::string("INTEGER NOT NULL REFERENCES ") +
           (strategy ? "strategy_evaluations" : "signal_evaluations") + "(eval_id)";
}
// The prefix of the twin tables' names. kIndexes spells the resulting names out in full, so a
// change here has to be carried over there by hand.
const char* kind(bool strategy) { return strategy ? "strategy" : "signal"; }
// Must give the same column name that evaluations() chooses for its fourth column. The index table
// repeats both names as literals.
const char* pool(bool strategy) { return strategy ? "strategy_pool_id" : "signal_pool_id"; }

// One evaluation can have many rows here, and nothing in the table keeps the same function from
// being listed twice for it. There are no owner columns: instance and author are found through
// eval_id.
std::string function_usage(bool strategy) {
    return table(std::string(kind(strategy)) + "_function_usage",
                 {
                     {"eval_id", eval_ref(strategy)},
                     {"function_name", "TEXT NOT NULL"},
                     {"rotation_family", "TEXT"},
                     {"function_family", "TEXT"},
                     {"function_subfamily", "TEXT"},
                 });
}

// Built like function_usage, with eval_id as the link to the evaluation and no key of its own.
std::string feature_usage(bool strategy) {
    return table(std::string(kind(strategy)) + "_feature_usage",
                 {
                     {"eval_id", eval_ref(strategy)},
                     {"feature_name", "TEXT NOT NULL"},
                     {"feature_family", "TEXT"},
                     {"feature_subfamily", "TEXT"},
                 });
}

// A submission table of a twin pair: its own id, the evaluation and the pool
// it belongs to, `own` columns, then the owning instance and author.
std::string submission_table(bool strategy, const char* what, const char* id,
                             const std::vector<Col>& own) {
    // For example, queue(true) gives strategy_submission_queue with queue_id, eval_id and
    // strategy_pool_id, then its four own columns, then instance_id and author_id. A name in `own`
    // must not repeat one of these five, as a table cannot hold two columns of one name.
    std::vector<Col> c = {
        {id, kAuto},
        {"eval_id", eval_ref(strategy)},
        {pool(strategy), "TEXT NOT NULL"},
    };
    c.insert(c.end(), own.begin(), own.end());
    c.push_back({"instance_id", kInstance});
    c.push_back({"author_id", kAuthor});
    return table(std::string(kind(strategy)) + "_submission_" + what, c);
}

// A row that names no priority gets 0. The index on "priority DESC, queue_id ASC" matches a read
// that takes the highest priority first and, among equals, the lowest queue_id.
std::string queue(bool strategy) {
    return submission_table(strategy, "queue", "queue_id",
                            {
                                {"payload_json", "TEXT NOT NULL"},
                                {"era_number", "INTEGER NOT NULL"},
                                {"priority", "INTEGER NOT NULL DEFAULT 0"},
                                {"created_at", "REAL NOT NULL"},
                            });
}

// The table itself allows repeated idempotency keys. It is the unique index in kIndexes that
// refuses a second row with the same key, whatever its instance or author, so that index has to be
// created as well for the rule to hold.
std::string attempts(bool strategy) {
    return submission_table(strategy, "attempts", "attempt_id",
                            {
                                {"idempotency_key", "TEXT NOT NULL"},
                                {"era_number", "INTEGER NOT NULL"},
                                {"payload_json", "TEXT NOT NULL"},
                                {"started_at", "REAL NOT NULL"},
                            });
}

std::string status(bool strategy) {
    std::vector<Col> c;
    // As the first of the own columns, this lands right after strategy_pool_id, the same place it
    // has in strategy_evaluations.
    if (strategy) c.push_back({"strategy_signal_pool", "TEXT NOT NULL"});
    std::vector<Col> rest = {
        {"submission_id", "TEXT NOT NULL"},
        {"sim_id", "TEXT NOT NULL REFERENCES sims(id) ON DELETE CASCADE"},
        {"era_number", "INTEGER NOT NULL"},
        {"status", "TEXT NOT NULL DEFAULT 'pending'"},
        {"submitted_at", "REAL NOT NULL"},
        {"last_polled_at", "REAL"},
        {"finalized_at", "REAL"},
        {"is_stats_json", "TEXT"},
        {"payment_json", "TEXT"},
        {"payment_usdc", "REAL"},
        {"useful_flag", "INTEGER"},
        {"rejection_reason", "TEXT"},
    };
    c.insert(c.end(), rest.begin(), rest.end());
    return submission_table(strategy, "status", "status_id", c);
}

// retry_after may be NULL, so a query that compares it with a time skips such rows unless it tests
// for NULL as well. No unique index covers this table, so one evaluation may have several retry
// rows.
std::string retry(bool strategy) {
    return submission_table(strategy, "retry", "retry_id",
                            {
                                {"payload_json", "TEXT NOT NULL"},
                                {"era_number", "INTEGER NOT NULL"},
                                {"retry_count", "INTEGER NOT NULL DEFAULT 0"},
                                {"last_rejection_reason", "TEXT NOT NULL"},
                                {"retry_after", "REAL"},
                                {"created_at", "REAL NOT NULL"},
                            });
}

// Stands apart from the twin tables: it refers to no other table and carries no instance or
// author, so its place in the creation order is free.
std::string run_metrics() {
    return table("search_run_metrics", {
                                           {"run_id", kAuto},
                                           {"timestamp", "REAL NOT NULL"},
                                           {"batch_size", "INTEGER NOT NULL"},
                                           {"process_count", "INTEGER NOT NULL"},
                                           {"candidate_count", "INTEGER NOT NULL"},
                                           {"improvement_round_count", "INTEGER NOT NULL"},
                                           {"terminal_reason", "TEXT NOT NULL"},
                                           {"failure_count", "INTEGER NOT NULL"},
                                           {"elapsed_simulation_seconds", "REAL NOT NULL"},
                                           {"determinism_metadata", "TEXT"},
                                       });
}

// One row of the index list, holding pointers to string literals, which live as long as the
// program. `columns` goes between the parentheses unchanged, so it can name several columns and
// their sort directions, as in "priority DESC, queue_id ASC".
struct Index {
    const char* name;
    const char* table;
    const char* columns;
    bool unique;
};

// A submission's id is the platform's, unique on that platform alone: one
// database that agents of two platforms share (each its own wallet) holds
// the same id once for each. Its lookups by id alone keep the index's
// leading column.
const Index kIndexes[] = {
    {"idx_signal_era", "signal_evaluations", "era_number", false},
    {"idx_signal_timestamp", "signal_evaluations", "timestamp", false},
    {"idx_signal_passed", "signal_evaluations", "passed_thresholds", false},
    {"idx_signal_rejection", "signal_evaluations", "rejection_reason", false},
    {"idx_signal_settings", "signal_evaluations", "signal_pool_id, named_universe, metaparameters",
     false},
    {"idx_signal_source", "signal_evaluations", "source", false},
    {"idx_strategy_era", "strategy_evaluations", "era_number", false},
    {"idx_strategy_timestamp", "strategy_evaluations", "timestamp", false},
    {"idx_strategy_passed", "strategy_evaluations", "passed_thresholds", false},
    {"idx_strategy_rejection", "strategy_evaluations", "rejection_reason", false},
    {"idx_strategy_settings", "strategy_evaluations",
     "strategy_pool_id, named_universe, metaparameters", false},
    {"idx_strategy_signal_pool", "strategy_evaluations", "strategy_signal_pool", false},
    {"idx_strategy_source", "strategy_evaluations", "source", false},
    {"idx_sig_fn_eval", "signal_function_usage", "eval_id", false},
    {"idx_sig_fn_name", "signal_function_usage", "function_name", false},
    {"idx_sig_feat_eval", "signal_feature_usage", "eval_id", false},
    {"idx_sig_feat_name", "signal_feature_usage", "feature_name", false},
    {"idx_meta_fn_eval", "strategy_function_usage", "eval_id", false},
    {"idx_meta_fn_name", "strategy_function_usage", "function_name", false},
    {"idx_meta_feat_eval", "strategy_feature_usage", "eval_id", false},
    {"idx_meta_feat_name", "strategy_feature_usage", "feature_name", false},
    {"idx_signal_subq_pool", "signal_submission_queue", "signal_pool_id", false},
    {"idx_signal_subq_created", "signal_submission_queue", "created_at", false},
    {"idx_signal_subq_priority", "signal_submission_queue", "priority DESC, queue_id ASC", false},
    {"idx_strategy_subq_pool", "strategy_submission_queue", "strategy_pool_id", false},
    {"idx_strategy_subq_created", "strategy_submission_queue", "created_at", false},
    {"idx_strategy_subq_priority", "strategy_submission_queue", "priority DESC, queue_id ASC",
     false},
    {"idx_signal_subattempt_idempotency", "signal_submission_attempts", "idempotency_key", true},
    {"idx_signal_subattempt_eval", "signal_submission_attempts", "eval_id", false},
    {"idx_strategy_subattempt_idempotency", "strategy_submission_attempts", "idempotency_key",
     true},
    {"idx_strategy_subattempt_eval", "strategy_submission_attempts", "eval_id", false},
    {"idx_signal_substatus_pool", "signal_submission_status", "signal_pool_id", false},
    {"idx_signal_substatus_submission", "signal_submission_status", "submission_id, author_id",
     true},
    {"idx_signal_substatus_sim", "signal_submission_status", "sim_id", false},
    {"idx_signal_substatus_status", "signal_submission_status", "status", false},
    {"idx_signal_substatus_eval", "signal_submission_status", "eval_id", false},
    {"idx_strategy_substatus_pool", "strategy_submission_status", "strategy_pool_id", false},
    {"idx_strategy_substatus_signal_pool", "strategy_submission_status", "strategy_signal_pool",
     false},
    {"idx_strategy_substatus_submission", "strategy_submission_status", "submission_id, author_id",
     true},
    {"idx_strategy_substatus_sim", "strategy_submission_status", "sim_id", false},
    {"idx_strategy_substatus_status", "strategy_submission_status", "status", false},
    {"idx_strategy_substatus_eval", "strategy_submission_status", "eval_id", false},
    {"idx_signal_retry_pool", "signal_submission_retry", "signal_pool_id", false},
    {"idx_signal_retry_era", "signal_submission_retry", "era_number", false},
    {"idx_signal_retry_after", "signal_submission_retry", "retry_after", false},
    {"idx_strategy_retry_pool", "strategy_submission_retry", "strategy_pool_id", false},
    {"idx_strategy_retry_era", "strategy_submission_retry", "era_number", false},
    {"idx_strategy_retry_after", "strategy_submission_retry", "retry_after", false},
    {"idx_search_run_metrics_timestamp", "search_run_metrics", "timestamp", false},
};

// Works on its own copy of `s` and matches case and letters exactly, without regard to word
// boundaries. `from` must not be empty: an empty text is found at every position, and the loop
// would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Continues behind the inserted text, so a `to` that contains `from` is not replaced again
        // and the loop comes to an end.
        pos += to.size();
    }
    return s;
}

}  // namespace

BRINDLECAP_MODULE(_questlogform, m) {
    // The two identity tables are defined in another module and taken over as Python objects. They
    // are offered again under the same names and also go into the schema list below.
    nb::object authors = bp::import_from("brindlecap._identity_schema", "AUTHORS_DDL_SQLITE");
    nb::object instances = bp::import_from("brindlecap._identity_schema", "INSTANCES_DDL_SQLITE");
    m.attr("AUTHORS_DDL_SQLITE") = authors;
    m.attr("INSTANCES_DDL_SQLITE") = instances;

    std::string sims_ddl = sims();
    m.attr("_SIMS_DDL") = nb::str(sims_ddl.c_str());

    // The order matters when the statements run one after another: Postgres refuses a foreign key
    // to a table that does not exist yet. So sims comes before the status tables, and both
    // evaluation tables come before the usage and submission tables that refer to them.
    std::vector<std::string> own = {
        sims_ddl,
        evaluations(false),
        evaluations(true),
        function_usage(false),
        feature_usage(false),
        function_usage(true),
        feature_usage(true),
        queue(false),
        queue(true),
        attempts(false),
        attempts(true),
        status(false),
        status(true),
        retry(false),
        retry(true),
        run_metrics(),
    };
    nb::list ddls;
    // Instances and authors go in first, ahead of `own`, because sims, the evaluations and the
    // submission tables refer to them.
    ddls.append(instances);
    ddls.append(authors);
    for (const auto& s : own) ddls.append(nb::str(s.c_str(), s.size()));
    m.attr("_SCHEMA_DDLS") = ddls;

    nb::list postgres;
    // Reads the finished list and not `own`, so the two imported statements are converted as well
    // and both lists keep the same order and length.
    for (nb::handle item : ddls) {
        std::string s = bp::utf8_of(item, "_SCHEMA_DDLS");
        // SERIAL gives a plain integer column, so the INTEGER eval_id references still match the
        // key's type. The word SERIAL does not contain REAL, so the next replacement leaves it
        // alone.
        s = replace_all(s, "INTEGER PRIMARY KEY AUTOINCREMENT", "SERIAL PRIMARY KEY");
        // SQLite's REAL is an 8-byte float, while the Postgres type of that name has 4 bytes, in
        // which neighbouring values near 1.7 billion lie 128 apart. "sharpe REAL NOT NULL" becomes
        // "sharpe DOUBLE PRECISION NOT NULL". The match takes in any uppercase REAL, even inside a
        // longer word or a default value, so new names and defaults have to avoid it.
        s = replace_all(s, "REAL", "DOUBLE PRECISION");
        postgres.append(nb::str(s.c_str(), s.size()));
    }
    m.attr("_POSTGRES_SCHEMA_DDLS") = postgres;

    nb::list indexes;
    // These statements name no column types, so they need no Postgres form. They refer to the
    // tables above and have to run after them.
    for (const Index& ix : kIndexes) {
        // A unique entry gives, for example, "CREATE UNIQUE INDEX IF NOT EXISTS
        // idx_signal_subattempt_idempotency ON signal_submission_attempts(idempotency_key)". The
        // existence test goes by the index's name alone: if an entry's columns change but its name
        // does not, a database that already has the index keeps the old one.
        std::string s = std::string(ix.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS "
                                              : "CREATE INDEX IF NOT EXISTS ") +
                        ix.name + " ON " + ix.table + "(" + ix.columns + ")";
        indexes.append(nb::str(s.c_str(), s.size()));
    }
    m.attr("_SCHEMA_INDEXES") = indexes;
}

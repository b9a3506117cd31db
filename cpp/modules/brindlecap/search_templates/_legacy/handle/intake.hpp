#pragma once
// What the search takes in of a graph a template proposes: the one bounded
// pass that makes the copy it evaluates, records and sends, the key under
// which the era knows it, the record of a graph it refuses, and the era's
// claims on graphs by that key (intake.cpp).

#include "common.hpp"

namespace brindlecap::search::handle {

// A graph the search takes from a template: what it evaluates and the key
// (invalid when none) under which the era knows it; or, refused before
// evaluation, why, and what the refusal records of it.
struct Proposal {
    nb::object graph, key;
    nb::object refusal, recorded, reason;
};

// `returned_dict`: the template returned a dict, so what it yields are the
// dict's keys (the refusal of each says so).
Proposal take_in(nb::handle ctx, nb::handle expr, bool trusted, bool returned_dict = false);

// Records a graph refused before evaluation, as the evaluation records a
// graph it refuses: one rejection with its reason and detail.
void record_refusal(nb::handle self, nb::handle ctx, const Proposal& taken);

// Claims a graph for evaluation in its era, by its key: false when it has
// passed in the era already, or another worker is evaluating it.
bool claim_graph(nb::handle self, nb::handle ctx, nb::handle key, nb::handle graph);

// After the graph's evaluation: a pass settles the claim; any other outcome
// gives it up, so the graph can be evaluated again.
void settle_claim(nb::handle self, nb::handle ctx, nb::handle key);

// The module's `_graph_intake`, the intake as a function (for its tests).
void add_intake_functions(nb::module_& m);

}  // namespace brindlecap::search::handle

// Candidate eliteness: one number that rewards Sharpe ratio and quality and
// penalises redundancy against other signals and the size of the graph.
#include <cmath>

#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

// The score is sharpe * 10 + quality - redundancy * 5 * diversity weight - node count * 0.2 *
// parsimony weight. With sharpe 1.5, quality 0.8, correlations -0.6 and 0.3, 12 nodes and both
// weights 1.0, that is 15 + 0.8 - 3.0 - 2.4 = 10.4.
constexpr double kSharpeFactor = 10.0;
constexpr double kRedundancyFactor = 5.0;
constexpr double kComplexityFactor = 0.2;

// float(value), or `dflt` itself when the value has no float form.
nb::object number(nb::handle value, nb::handle dflt) {
    // An exact float comes back as the same object; a float subclass still goes through float().
    if (PyFloat_CheckExact(value.ptr())) return nb::borrow(value);
    try {
        return bp::builtin("float")(value);
    } catch (nb::python_error& e) {
        // Errors other than these three, such as an interrupt raised inside a value's __float__,
        // pass through to the caller.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) ||
            e.matches(PyExc_OverflowError))
            return nb::borrow(dflt);
        throw;
    }
}

double number_d(nb::handle value, double dflt) {
    nb::object r = number(value, nb::float_(dflt));
    return nb::cast<double>(r);
}

// A sentinel compared by identity, so a key that is absent can be told from one that holds None.
nb::object missing() {
    return bp::module_attr("brindlecap.search_templates.eliteness", "_MISSING");
}

nb::object node_count(nb::handle graph) {
    if (graph.is_none()) return nb::int_(0);
    nb::object measure =
        bp::module_attr("brindlecap.search_templates.eliteness", "measure_graph_complexity");
    return nb::getattr(measure(graph), "node_count");
}

double score(nb::handle candidate, nb::handle siblings, nb::handle pool_correlation,
             nb::handle diversity_weight, nb::handle parsimony_weight) {
    nb::object absent = missing();
    nb::object get = nb::getattr(candidate, "get");
    nb::object sharpe_v = get("sharpe", absent);
    nb::object quality_v = get("quality_score", absent);
    double sharpe;
    // Presence decides, not usability: a sharpe of None scores 0.0 and does not fall back to
    // quality_score.
    if (!sharpe_v.is(absent))
        sharpe = number_d(sharpe_v, 0.0);
    else if (!quality_v.is(absent))
        sharpe = number_d(quality_v, 0.0);
    else
        sharpe = 0.0;
    // Without quality_score the sharpe counts twice: sharpe 2.0 alone gives 20 + 2 = 22 before the
    // penalties.
    double quality = quality_v.is(absent) ? sharpe : number_d(quality_v, 0.0);

    std::vector<double> corr;
    // Truthiness lets None and an empty sequence both mean no siblings; an error from the test
    // itself is raised.
    int t = PyObject_IsTrue(siblings.ptr());
    if (t < 0) throw nb::python_error();
    if (t)
        for (nb::handle c : siblings) corr.push_back(number_d(c, 0.0));
    // Appended even when there are no siblings, so corr[0] below exists.
    corr.push_back(number_d(pool_correlation, 0.0));
    double redundancy = std::fabs(corr[0]);
    for (std::size_t i = 1; i < corr.size(); ++i)
        if (std::fabs(corr[i]) > redundancy) redundancy = std::fabs(corr[i]);

    // The count as a double, as int * float gives it (huge counts overflow).
    nb::object count = node_count(get("graph", nb::none()));
    // Unlike the other inputs, a count that float() refuses raises instead of taking a default.
    double complexity = nb::cast<double>(bp::builtin("float")(count));
    double a = sharpe * kSharpeFactor;
    double b = a + quality;
    double c = redundancy * kRedundancyFactor;
    double d = c * number_d(diversity_weight, 1.0);
    double e = b - d;
    double f = complexity * kComplexityFactor;
    double g = f * number_d(parsimony_weight, 1.0);
    return e - g;
}

}  // namespace

BRINDLECAP_MODULE(eliteness, m) {
    m.doc() = "Candidate eliteness scoring.";
    m.attr("measure_graph_complexity") =
        bp::import_from("brindlecap._graph_complexity", "measure_graph_complexity");
    m.attr("_MISSING") = bp::builtin("object")();
    m.def("_number", &number, nb::arg("value").none(), nb::arg("default").none() = 0.0);
    m.def("_node_count", &node_count, nb::arg("graph").none());
    m.def("score_candidate", &score, nb::arg("candidate").none(),
          nb::arg("sibling_correlations").none() = nb::tuple(),
          nb::arg("pool_correlation").none() = 0.0, nb::arg("diversity_weight").none() = 1.0,
          nb::arg("parsimony_weight").none() = 1.0);
}

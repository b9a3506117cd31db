// The operator catalogue: one record per operator that an expression graph
// may name. The rows are generated data (catalogue_table.inc); this file only
// turns them into the mappings that readers see.
#include "brindlecap/py/toolkit.hpp"

namespace bp = brindlecap::py;
namespace nb = nanobind;

namespace {

enum class K { Absent, Null, Int, Float, Bool, Str, Tiers };

struct V {
    K kind = K::Absent;
    long long i = 0;
    double f = 0.0;
    const char* s = nullptr;
};

struct Param {
    const char* name;
    const char* type;
    V default_value;
    V required;
    V min;
    V max;
};

struct Entry {
    const char* name;
    const char* family;
    const char* subfamily;
    const char* function_type;
    int arity;
    bool stateful;
    bool engine_only;
    const char* filtration_source_subfamily;
    int first_param;
    int param_count;
};

#include "catalogue_table.inc"

constexpr const char* kRotationModule = "brindlecap.functions.rotations._obfuscated";
constexpr const char* kReductionModule = "brindlecap.functions.reductions._obfuscated";

nb::object value_of(const V& v) {
    switch (v.kind) {
        case K::Null:
            return nb::none();
        case K::Int:
            return nb::int_(v.i);
        case K::Float:
            return nb::float_(v.f);
        case K::Bool:
            return nb::bool_(v.i != 0);
        case K::Str:
            return nb::str(v.s);
        case K::Tiers: {
            // One tier covering every instrument at full weight.
            nb::dict tier;
            tier["percent"] = nb::float_(1.0);
            tier["weight"] = nb::float_(1.0);
            nb::list tiers;
            tiers.append(tier);
            return tiers;
        }
        case K::Absent:
            break;
    }
    return nb::none();
}

nb::dict param_record(const Param& p) {
    nb::dict rec;
    rec["name"] = nb::str(p.name);
    rec["type"] = nb::str(p.type);
    if (p.default_value.kind != K::Absent) rec["default"] = value_of(p.default_value);
    if (p.required.kind != K::Absent) rec["required"] = value_of(p.required);
    if (p.min.kind != K::Absent) rec["min"] = value_of(p.min);
    if (p.max.kind != K::Absent) rec["max"] = value_of(p.max);
    return rec;
}

nb::dict entry_record(const Entry& e) {
    bool reduction = std::string_view(e.function_type) == "reduction";
    nb::str name(e.name);
    nb::str family(e.family);
    nb::str subfamily(e.subfamily);
    nb::list params;
    for (int k = 0; k < e.param_count; ++k) params.append(param_record(kParams[e.first_param + k]));

    // Keys in alphabetical order.
    nb::dict rec;
    rec["arity"] = nb::int_(e.arity);
    rec["class_name"] = name;
    rec["engine_only"] = nb::bool_(e.engine_only);
    rec["family"] = family;
    if (e.filtration_source_subfamily)
        rec["filtration_source_subfamily"] = nb::str(e.filtration_source_subfamily);
    rec["function_family"] = family;
    rec["function_subfamily"] = subfamily;
    rec["function_type"] = nb::str(e.function_type);
    rec["function_version"] = nb::int_(1);
    rec["module_path"] = nb::str(reduction ? kReductionModule : kRotationModule);
    rec["name"] = name;
    rec["param_schema"] = params;
    rec["stateful"] = nb::bool_(e.stateful);
    rec["status"] = nb::str("approved");
    rec["subfamily"] = subfamily;
    return rec;
}

}  // namespace

BRINDLECAP_MODULE(_opcodex, m) {
    // Built completely before it is bound, so no reader sees a partial table.
    nb::dict catalog;
    for (const Entry& e : kEntries) catalog[e.name] = entry_record(e);
    m.attr("FUNCTION_CATALOG") = catalog;
    m.attr("FUNCTION_CATALOG_ALIASES") = nb::dict();
}

// Re-exports every rotation operator class of the function catalogue from its
// operator module, under its catalogue name, in a fixed statement order: the
// importer reads `module_path` and `class_name` of an entry and finds the class
// here. Importing the module imports every operator module; the first source
// module that fails to import, or lacks its name, fails the whole import.
//
// Written against the interpreter's C API alone, with a module execution slot
// that returns the failing statement's own exception (a wrapper would turn a
// missing source module into a generic initialisation error).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace {

struct Source {
    const char* digits;  // the module is brindlecap.functions.rotations._kernels_<digits>
    std::initializer_list<const char*> names;  // in statement order
};

// Source modules in the order of their first statement.
const Source kSources[] = {
    {"24",
     {"latitudinal_normalisation_e54edd", "latitudinal_normalisation_e183cc",
      "latitudinal_normalisation_d5b00b", "latitudinal_normalisation_7c86a5"}},
    {"30", {"collection_rank_e5da80", "collection_rank_89d9ef", "collection_rank_47970d"}},
    {"26",
     {"collection_normalize_00d79d", "collection_normalize_d4aed1", "collection_normalize_fb79bb",
      "collection_normalize_7a2b44", "collection_normalize_5d23a3", "collection_normalize_042c2f",
      "collection_normalize_750435"}},
    {"16", {"collection_clip_6fc7bd", "collection_clip_51a7c8", "collection_clip_8a1372",
            "collection_clip_597970", "collection_clip_16b8a2", "collection_clip_4aa0b7",
            "collection_clip_2e3817", "collection_clip_49504c", "collection_clip_d87f3e",
            "collection_clip_81635d", "collection_clip_494135", "collection_clip_2148d4",
            "collection_clip_c3fd3a", "collection_clip_9a5490", "collection_clip_3e65fc",
            "collection_clip_bfb375", "collection_clip_88d11c", "collection_clip_ce08e6",
            "collection_clip_f90008", "collection_clip_5da3ad", "collection_clip_281b55"}},
    {"47",
     {"collection_regression_25748c", "collection_regression_910fab",
      "collection_regression_b08548", "collection_regression_4e6ec7",
      "collection_regression_f31a39", "collection_regression_8b57b3",
      "collection_regression_94fa64", "collection_regression_13c92f",
      "collection_regression_aedaa3"}},
    {"42",
     {"collection_moments_db1930", "collection_moments_ef38b7", "collection_moments_79e635",
      "collection_moments_ef85c2", "collection_moments_19888e", "collection_moments_0a61bb",
      "collection_moments_7659bb", "collection_moments_df1cf0", "collection_moments_77cddf",
      "collection_moments_990260", "collection_moments_03941b", "collection_moments_e61294",
      "collection_moments_f1f128", "collection_moments_089678"}},
    {"48", {"collection_utility_de7f48", "collection_utility_fc6b7a"}},
    {"18",
     {"collection_fill_2095ed", "collection_fill_481c46", "collection_fill_c530f3",
      "collection_fill_bd2085", "collection_fill_44cb17", "collection_fill_813da7",
      "collection_fill_a8afab", "collection_fill_62cbad"}},
    {"39",
     {"collection_spread_974680", "collection_spread_11f267", "collection_spread_9282b8",
      "collection_spread_9f3af2", "collection_spread_6e7cd9", "collection_spread_1bb256",
      "collection_spread_cffa89", "collection_spread_f71118", "collection_spread_b39e83",
      "collection_spread_e8185d", "collection_spread_bae9fd"}},
    {"31",
     {"collection_ratio_82359a", "collection_ratio_b80590", "collection_ratio_d55514",
      "collection_ratio_091983", "collection_ratio_153479", "collection_ratio_2d4a4c",
      "collection_ratio_f4bba9", "collection_ratio_3138b4", "collection_ratio_a014b4",
      "collection_ratio_050d92", "collection_ratio_c51282", "collection_ratio_264410",
      "collection_ratio_08c3fb", "collection_ratio_2063a5"}},
    {"38",
     {"collection_quantile_b0fbe4", "collection_quantile_91d837", "collection_quantile_59f088"}},
    {"49", {"comparison_boolean_374486", "comparison_boolean_52f4a3", "comparison_boolean_9493ea"}},
    {"41",
     {"comparison_relational_a9fa35", "comparison_relational_b82ca0",
      "comparison_relational_39e2e5", "comparison_relational_66c58d",
      "comparison_relational_f8cd1e", "comparison_relational_000c9e"}},
    {"32",
     {"comparison_relational_scalar_d4c123", "comparison_relational_scalar_f6b53e",
      "comparison_relational_scalar_a6a267", "comparison_relational_scalar_350481",
      "comparison_relational_scalar_92fbe4", "comparison_relational_scalar_c693dd"}},
    {"46",
     {"comparison_predicate_09c4ea", "comparison_predicate_c6fca9", "comparison_predicate_8c227c",
      "comparison_predicate_2462b7", "comparison_predicate_ec261a"}},
    {"51", {"comparison_utility_d9f602"}},
    {"52", {"virtualization_derive_short_dated_straddle_4ba1b2"}},
    {"58", {"latitudinal_derive_short_dated_vrp_f842ec"}},
    {"50", {"event_conditional_eec5ba", "event_conditional_295f5b"}},
    {"15",
     {"event_trade_4e2e7a", "event_trade_20e415", "event_trade_38bc0d", "event_trade_acbbbe",
      "event_trade_65bd11"}},
    {"19",
     {"latitudinal_regression_cb24e7", "latitudinal_regression_a090ca",
      "latitudinal_regression_97195c", "latitudinal_regression_669b43",
      "latitudinal_regression_63d4e1", "latitudinal_regression_1fcf1e",
      "latitudinal_regression_8695c1", "latitudinal_regression_038cfc",
      "latitudinal_regression_3692f7", "latitudinal_regression_3d1240",
      "latitudinal_regression_71e823", "latitudinal_regression_737eba"}},
    {"36", {"latitudinal_rank_8469e9", "latitudinal_rank_57d03e", "latitudinal_rank_688068"}},
    {"27",
     {"latitudinal_normalize_40e9e7", "latitudinal_normalize_c23251",
      "latitudinal_normalize_45413b", "latitudinal_normalize_8370d0",
      "latitudinal_normalize_c7714e", "latitudinal_normalize_a546d0",
      "latitudinal_normalize_092871"}},
    {"14", {"latitudinal_clip_9953dd", "latitudinal_clip_ff5191", "latitudinal_clip_e6dc5d",
            "latitudinal_clip_e3e4ce", "latitudinal_clip_afb742", "latitudinal_clip_226fc7",
            "latitudinal_clip_699e2f", "latitudinal_clip_2052e2", "latitudinal_clip_4225f7",
            "latitudinal_clip_1e8349", "latitudinal_clip_7869cc", "latitudinal_clip_1e83f0",
            "latitudinal_clip_c2e3ed", "latitudinal_clip_919b3d", "latitudinal_clip_9678a5",
            "latitudinal_clip_3d9407", "latitudinal_clip_4e3194", "latitudinal_clip_82468c",
            "latitudinal_clip_3276c9", "latitudinal_clip_494037", "latitudinal_clip_4576cc"}},
    {"22",
     {"latitudinal_moments_c573d5", "latitudinal_moments_b70934", "latitudinal_moments_058f8c",
      "latitudinal_moments_773f76", "latitudinal_moments_19d501", "latitudinal_moments_6e9389",
      "latitudinal_moments_d82829", "latitudinal_moments_f42701", "latitudinal_moments_cdd534",
      "latitudinal_moments_447ea6", "latitudinal_moments_d1bf03", "latitudinal_moments_9394bd",
      "latitudinal_moments_1a0c3a", "latitudinal_moments_e6238c"}},
    {"25",
     {"latitudinal_fill_f01ef2", "latitudinal_fill_8d7a96", "latitudinal_fill_c3d683",
      "latitudinal_fill_88f164", "latitudinal_fill_83a0e3", "latitudinal_fill_098511",
      "latitudinal_fill_de4583"}},
    {"45",
     {"latitudinal_spread_0027c8", "latitudinal_spread_985053", "latitudinal_spread_185bcd",
      "latitudinal_spread_299e81", "latitudinal_spread_37def0", "latitudinal_spread_04f0cc",
      "latitudinal_spread_68b355", "latitudinal_spread_20af07", "latitudinal_spread_b6a89b",
      "latitudinal_spread_b038ec", "latitudinal_spread_81ba8d"}},
    {"40",
     {"latitudinal_ratio_85d4f5", "latitudinal_ratio_ac3ed8", "latitudinal_ratio_5bbed6",
      "latitudinal_ratio_ca26f6", "latitudinal_ratio_c0db53", "latitudinal_ratio_a79f8c",
      "latitudinal_ratio_56d96f", "latitudinal_ratio_d924f7", "latitudinal_ratio_2f3ad8",
      "latitudinal_ratio_cfa734", "latitudinal_ratio_9087ee", "latitudinal_ratio_40cfc6",
      "latitudinal_ratio_81936a", "latitudinal_ratio_0f7ba4"}},
    {"37",
     {"latitudinal_quantile_596e85", "latitudinal_quantile_715e8a", "latitudinal_quantile_f77c54"}},
    {"02", {"longitudinal_tandemscan_f92898", "longitudinal_tandemscan_7c4282",
            "longitudinal_tandemscan_9e8885", "longitudinal_tandemscan_294464",
            "longitudinal_tandemscan_c293b0", "longitudinal_tandemscan_6c52a2",
            "longitudinal_tandemscan_c9292f", "longitudinal_tandemscan_b6bdb1",
            "longitudinal_tandemscan_6565bd", "longitudinal_tandemscan_a52cb7",
            "longitudinal_tandemscan_87599a", "longitudinal_tandemscan_316e0b",
            "longitudinal_tandemscan_ebdb3f", "longitudinal_tandemscan_968d7e",
            "longitudinal_tandemscan_0c58c8", "longitudinal_tandemscan_41146c",
            "longitudinal_tandemscan_3f3e9c", "longitudinal_tandemscan_2839ae",
            "longitudinal_tandemscan_7e3fd4", "longitudinal_tandemscan_66ba68",
            "longitudinal_tandemscan_b23512", "longitudinal_tandemscan_e1ea0e"}},
    {"01",
     {"longitudinal_regression_31ba97", "longitudinal_regression_f5129e",
      "longitudinal_regression_206a2b", "longitudinal_regression_7d7916",
      "longitudinal_regression_34666d", "longitudinal_regression_6bfc1a",
      "longitudinal_regression_8bc2ff", "longitudinal_regression_f8740c",
      "longitudinal_regression_fb5674", "longitudinal_regression_6f3587",
      "longitudinal_regression_43cbc1", "longitudinal_regression_1703c2",
      "longitudinal_regression_5b2afa", "longitudinal_regression_8cb8bf",
      "longitudinal_regression_611999", "longitudinal_regression_01604d",
      "longitudinal_regression_589394"}},
    {"06",
     {"longitudinal_deques_f64ff4", "longitudinal_deques_eacd65", "longitudinal_deques_63b6fa",
      "longitudinal_deques_197f1d", "longitudinal_deques_b8b74c", "longitudinal_deques_065543",
      "longitudinal_deques_88f4bb", "longitudinal_deques_0d2e9b", "longitudinal_deques_6fd57c"}},
    {"05",
     {"longitudinal_limits_639ce9", "longitudinal_limits_a44558", "longitudinal_limits_ce9d97",
      "longitudinal_limits_a0e5da", "longitudinal_limits_74d8ba", "longitudinal_limits_77352a",
      "longitudinal_limits_1da3c7", "longitudinal_limits_fd87f7", "longitudinal_limits_58a056",
      "longitudinal_limits_1ea152", "longitudinal_limits_397641", "longitudinal_limits_02aae4",
      "longitudinal_limits_edaeb6", "longitudinal_limits_0e26f8", "longitudinal_limits_0d425b",
      "longitudinal_limits_414d6a"}},
    {"13",
     {"longitudinal_weighted_mean_6cc728", "longitudinal_weighted_mean_19606e",
      "longitudinal_weighted_mean_09e736", "longitudinal_weighted_mean_db0602"}},
    {"04",
     {"longitudinal_ticks_4b7891", "longitudinal_ticks_76c7e0", "longitudinal_ticks_990a2f",
      "longitudinal_ticks_789dc2", "longitudinal_ticks_32db13", "longitudinal_ticks_5a1c5b",
      "longitudinal_ticks_ccd3d6", "longitudinal_ticks_5132f3", "longitudinal_ticks_f7599d",
      "longitudinal_ticks_00a7b9", "longitudinal_ticks_92678b", "longitudinal_ticks_3e033a",
      "longitudinal_ticks_c1fe64", "longitudinal_ticks_567925", "longitudinal_ticks_65d4d4",
      "longitudinal_ticks_3382e9", "longitudinal_ticks_834454"}},
    {"07",
     {"longitudinal_deltas_6150f8", "longitudinal_deltas_43f395", "longitudinal_deltas_5f34f8",
      "longitudinal_deltas_5d2004", "longitudinal_deltas_bc10c9", "longitudinal_deltas_620f9f",
      "longitudinal_deltas_81091b", "longitudinal_deltas_d02e4b", "longitudinal_deltas_a4bf48"}},
    {"12",
     {"longitudinal_ewma_2344bf", "longitudinal_ewma_3f3e26", "longitudinal_ewma_e183cc",
      "longitudinal_ewma_68754a", "longitudinal_ewma_70343b", "longitudinal_ewma_8850e4",
      "longitudinal_ewma_9de24c", "longitudinal_ewma_730c2d", "longitudinal_ewma_67301c"}},
    {"21",
     {"longitudinal_shifts_3755b7", "longitudinal_shifts_617a0c", "longitudinal_shifts_a8dedb",
      "longitudinal_shifts_8b1a7a"}},
    {"28", {"longitudinal_logarithmic_3c72ad", "longitudinal_logarithmic_732eef"}},
    {"09",
     {"longitudinal_accumulators_7be411", "longitudinal_accumulators_25c7fb",
      "longitudinal_accumulators_a1f44b", "longitudinal_accumulators_a5b1f0",
      "longitudinal_accumulators_5fb900", "longitudinal_accumulators_4c528f",
      "longitudinal_accumulators_c3e1e1", "longitudinal_accumulators_7e8468"}},
    {"08",
     {"longitudinal_higher_moments_f7ea35", "longitudinal_higher_moments_bd4f93",
      "longitudinal_higher_moments_0aa509", "longitudinal_higher_moments_aefbea",
      "longitudinal_higher_moments_dc4348"}},
    {"03",
     {"longitudinal_pairspan_5c9dcb", "longitudinal_pairspan_a728b8",
      "longitudinal_pairspan_c9d5d2", "longitudinal_pairspan_75f0f7",
      "longitudinal_pairspan_fc1c5d", "longitudinal_pairspan_6889dc",
      "longitudinal_pairspan_e2ae26", "longitudinal_pairspan_146ecc",
      "longitudinal_pairspan_83e5ff", "longitudinal_pairspan_4a15b1",
      "longitudinal_pairspan_223790", "longitudinal_pairspan_159539",
      "longitudinal_pairspan_952db8", "longitudinal_pairspan_cc03e2"}},
    {"10",
     {"longitudinal_quantile_eb2103", "longitudinal_quantile_462f2a",
      "longitudinal_quantile_4d3203", "longitudinal_quantile_f55630",
      "longitudinal_quantile_99e79c", "longitudinal_quantile_9deb75",
      "longitudinal_quantile_6800c8", "longitudinal_quantile_c4a7ed"}},
    {"11",
     {"longitudinal_stepfigures_f6e00f", "longitudinal_stepfigures_e0d868",
      "longitudinal_stepfigures_dd80dc", "longitudinal_stepfigures_339967",
      "longitudinal_stepfigures_9c0a07"}},
    {"53", {"virtualization_naive_pairs_nc2_24511a"}},
    {"33",
     {"numerical_elementary_933a24", "numerical_elementary_428a3a", "numerical_elementary_ff82b9",
      "numerical_elementary_5c34e2", "numerical_elementary_2ca140", "numerical_elementary_ef9f6a",
      "numerical_elementary_6377af", "numerical_elementary_980623"}},
    {"44",
     {"numerical_combine_c6128d", "numerical_combine_99b85f", "numerical_combine_9c8466",
      "numerical_combine_3f35d6", "numerical_combine_8d544a", "numerical_combine_15b872",
      "numerical_combine_d65e04", "numerical_combine_6ea3a8", "numerical_combine_d87fdc",
      "numerical_combine_17cf75"}},
    {"29",
     {"numerical_scale_3108bd", "numerical_scale_334756", "numerical_scale_c81847",
      "numerical_scale_ed5503", "numerical_scale_0f70c2", "numerical_scale_086e81",
      "numerical_scale_56ff32", "numerical_scale_586350", "numerical_scale_f28d97"}},
    {"43", {"numerical_utility_b64840", "numerical_utility_6febf0", "numerical_utility_04f2c5"}},
    {"34", {"numerical_transcendental_ee7a68", "numerical_transcendental_e359d5",
            "numerical_transcendental_43950f", "numerical_transcendental_ec027e",
            "numerical_transcendental_c7c6ca", "numerical_transcendental_ad1f70",
            "numerical_transcendental_b41306", "numerical_transcendental_7fda1a",
            "numerical_transcendental_34f213", "numerical_transcendental_6bf698",
            "numerical_transcendental_b54657", "numerical_transcendental_d9cba0",
            "numerical_transcendental_a751e3", "numerical_transcendental_0ff980",
            "numerical_transcendental_2f4f61", "numerical_transcendental_f3a53f",
            "numerical_transcendental_f78429", "numerical_transcendental_6c4f30",
            "numerical_transcendental_476dc4", "numerical_transcendental_a36a33",
            "numerical_transcendental_8cfd84", "numerical_transcendental_edc0a6"}},
    {"23", {"numerical_clip_709305", "numerical_clip_51ff79", "numerical_clip_4d7d69",
            "numerical_clip_c62f4f", "numerical_clip_4c44f1", "numerical_clip_884e29",
            "numerical_clip_220f22", "numerical_clip_4fa565", "numerical_clip_3ac6b9",
            "numerical_clip_e085ec", "numerical_clip_413cf1", "numerical_clip_bbb128",
            "numerical_clip_80a593", "numerical_clip_260f5a", "numerical_clip_f1cf73",
            "numerical_clip_49d154", "numerical_clip_576334", "numerical_clip_ef2da5",
            "numerical_clip_2a1140", "numerical_clip_446d30"}},
    {"17", {"virtualization_pairs_spread_correlation_2e26e9"}},
    {"20", {"virtualization_top_k_correlated_basket_92681c"}},
};

struct Run {
    const char* digits;
    int length;
};

// Consecutive statements from one source module; each run takes the next names
// of its module.
const Run kRuns[] = {
    {"24", 2}, {"30", 1}, {"26", 3}, {"16", 8},  {"47", 1},  {"42", 3}, {"47", 1}, {"48", 1},
    {"26", 1}, {"48", 1}, {"18", 3}, {"47", 1},  {"42", 1},  {"16", 1}, {"42", 1}, {"39", 1},
    {"31", 1}, {"42", 1}, {"31", 1}, {"39", 1},  {"31", 1},  {"39", 1}, {"31", 1}, {"39", 1},
    {"31", 1}, {"38", 1}, {"39", 2}, {"31", 2},  {"42", 1},  {"39", 2}, {"31", 1}, {"39", 2},
    {"31", 1}, {"39", 1}, {"31", 2}, {"26", 2},  {"42", 3},  {"47", 1}, {"38", 2}, {"30", 2},
    {"47", 5}, {"16", 6}, {"18", 3}, {"16", 6},  {"18", 2},  {"42", 3}, {"31", 1}, {"42", 1},
    {"31", 2}, {"26", 1}, {"49", 1}, {"41", 1},  {"32", 1},  {"41", 1}, {"32", 1}, {"41", 1},
    {"32", 1}, {"46", 4}, {"41", 1}, {"32", 1},  {"41", 1},  {"32", 1}, {"51", 1}, {"41", 1},
    {"32", 1}, {"49", 2}, {"46", 1}, {"52", 1},  {"58", 1},  {"50", 1}, {"15", 5}, {"50", 1},
    {"19", 3}, {"36", 1}, {"27", 3}, {"14", 8},  {"19", 1},  {"22", 3}, {"19", 1}, {"27", 1},
    {"25", 2}, {"19", 1}, {"22", 1}, {"14", 1},  {"24", 1},  {"22", 1}, {"45", 1}, {"40", 1},
    {"22", 1}, {"40", 1}, {"45", 1}, {"40", 1},  {"45", 1},  {"40", 1}, {"45", 1}, {"40", 1},
    {"37", 1}, {"45", 2}, {"40", 2}, {"22", 1},  {"45", 2},  {"40", 1}, {"45", 2}, {"40", 1},
    {"45", 1}, {"40", 2}, {"27", 2}, {"22", 3},  {"19", 1},  {"37", 2}, {"36", 2}, {"19", 5},
    {"14", 6}, {"25", 3}, {"14", 6}, {"25", 2},  {"22", 3},  {"40", 1}, {"22", 1}, {"40", 2},
    {"27", 1}, {"02", 1}, {"01", 1}, {"06", 2},  {"05", 1},  {"13", 1}, {"05", 1}, {"13", 1},
    {"01", 6}, {"04", 7}, {"01", 1}, {"07", 1},  {"06", 1},  {"12", 9}, {"21", 3}, {"01", 1},
    {"28", 1}, {"09", 1}, {"08", 1}, {"05", 10}, {"13", 2},  {"07", 2}, {"03", 4}, {"06", 1},
    {"07", 1}, {"02", 2}, {"09", 1}, {"02", 2},  {"07", 1},  {"02", 3}, {"09", 1}, {"02", 1},
    {"10", 1}, {"02", 2}, {"07", 1}, {"02", 3},  {"06", 1},  {"07", 1}, {"02", 3}, {"06", 3},
    {"08", 1}, {"04", 1}, {"07", 1}, {"11", 5},  {"02", 2},  {"28", 1}, {"10", 3}, {"05", 4},
    {"10", 3}, {"01", 5}, {"04", 1}, {"21", 1},  {"07", 1},  {"06", 1}, {"10", 1}, {"08", 1},
    {"01", 1}, {"09", 1}, {"08", 1}, {"02", 1},  {"08", 1},  {"09", 2}, {"04", 4}, {"02", 1},
    {"04", 3}, {"02", 1}, {"09", 1}, {"04", 1},  {"03", 10}, {"01", 2}, {"09", 1}, {"53", 1},
    {"33", 1}, {"44", 1}, {"29", 1}, {"43", 1},  {"34", 7},  {"33", 1}, {"23", 6}, {"34", 3},
    {"44", 1}, {"29", 1}, {"34", 1}, {"23", 1},  {"33", 1},  {"44", 1}, {"29", 1}, {"33", 1},
    {"23", 2}, {"34", 3}, {"43", 1}, {"29", 1},  {"44", 1},  {"29", 1}, {"44", 2}, {"29", 1},
    {"44", 1}, {"29", 1}, {"33", 1}, {"44", 1},  {"23", 5},  {"43", 1}, {"44", 1}, {"29", 1},
    {"33", 1}, {"23", 6}, {"33", 1}, {"34", 1},  {"33", 1},  {"34", 5}, {"44", 1}, {"29", 1},
    {"34", 2}, {"17", 1}, {"24", 1}, {"20", 1},
};

// Runs the statements in order; the first failure ends the import with its
// own exception.
int exec_exports(PyObject* m) {
    constexpr std::size_t kSourceCount = sizeof(kSources) / sizeof(kSources[0]);
    std::size_t next[kSourceCount] = {};
    PyObject* all = PyList_New(0);
    if (!all) return -1;
    for (const Run& run : kRuns) {
        std::size_t s = 0;
        while (s < kSourceCount && std::string_view(kSources[s].digits) != run.digits) ++s;
        if (s == kSourceCount) {
            PyErr_SetString(PyExc_SystemError, "export table names an unknown module");
            Py_DECREF(all);
            return -1;
        }
        const std::string module =
            std::string("brindlecap.functions.rotations._kernels_") + run.digits;
        for (int i = 0; i < run.length; ++i) {
            if (next[s] >= kSources[s].names.size()) {
                PyErr_SetString(PyExc_SystemError, "export table run overruns its module");
                Py_DECREF(all);
                return -1;
            }
            const char* name = kSources[s].names.begin()[next[s]++];
            PyObject* source = PyImport_ImportModule(module.c_str());
            if (!source) {
                Py_DECREF(all);
                return -1;
            }
            PyObject* value = PyObject_GetAttrString(source, name);
            Py_DECREF(source);
            if (!value) {
                if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                    // The interpreter's `from <module> import <name>` error.
                    PyErr_Clear();
                    PyObject* msg = PyUnicode_FromFormat("cannot import name '%s' from '%s'", name,
                                                         module.c_str());
                    PyObject* mod_name = PyUnicode_FromString(module.c_str());
                    if (msg && mod_name) PyErr_SetImportError(msg, mod_name, nullptr);
                    Py_XDECREF(msg);
                    Py_XDECREF(mod_name);
                }
                Py_DECREF(all);
                return -1;
            }
            PyObject* text = PyUnicode_FromString(name);
            int failed =
                !text || PyModule_AddObjectRef(m, name, value) < 0 || PyList_Append(all, text) < 0;
            Py_DECREF(value);
            Py_XDECREF(text);
            if (failed) {
                Py_DECREF(all);
                return -1;
            }
        }
    }
    int rc = PyModule_AddObjectRef(m, "__all__", all);
    Py_DECREF(all);
    return rc;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_exports)}, {0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "_obfuscated",
                       "Generated token exports for the obfuscated function catalog.",
                       0,
                       nullptr,
                       kSlots,
                       nullptr,
                       nullptr,
                       nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__obfuscated() {
    return PyModuleDef_Init(&kModule);
}

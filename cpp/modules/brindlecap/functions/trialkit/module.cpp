// Shared utilities of the operator evaluation pipelines.
#include "common.hpp"

namespace tk = brindlecap::trialkit;

BRINDLECAP_MODULE(trialkit, m) {
    m.doc() = "Shared utilities for evaluation pipeline data ingestion.";
    tk::init_base(m);
    tk::init_jsonsafe(m);
    tk::init_frames(m);
    tk::init_queries(m);
}

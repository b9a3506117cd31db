/*
 * Registers the registry's module functions by running its four init functions in turn.
 */
#include "areas.hpp"

namespace brindlecap::runtime {

using namespace boot;

void init_registry(nb::module_& m) {
    init_runtime_shape(m);
    init_option_functions(m);
    init_function_registry(m);
    init_graph_validator(m);
}

}  // namespace brindlecap::runtime

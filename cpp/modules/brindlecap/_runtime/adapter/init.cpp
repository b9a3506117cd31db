#include "adapter.hpp"

namespace brindlecap::runtime {

void init_adapter(nb::module_& m) { define_adapter_class(m); }

}  // namespace brindlecap::runtime

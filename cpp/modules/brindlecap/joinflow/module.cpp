// brindlecap.joinflow

#include <nanobind/nanobind.h>

#include "brindlecap/py/toolkit.hpp"

BRINDLECAP_MODULE(joinflow, m) { (void)m; }

// brindlecap.background

#include <nanobind/nanobind.h>

#include "brindlecap/py/toolkit.hpp"

BRINDLECAP_MODULE(background, m) { (void)m; }

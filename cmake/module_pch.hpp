// Compiled once into the precompiled header every extension module is built
// with (cmake/BrindlecapModule.cmake): nanobind and the toolkit headers that
// most modules include, which otherwise take each module one to four seconds
// of parsing and template instantiation before its own code. Only headers
// whose declarations cannot change what a module means belong here (no
// nanobind type casters, which would change how a module binds its types).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/engines.hpp"
#include "brindlecap/py/gatesupport.hpp"
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/rolling.hpp"
#include "brindlecap/py/state.hpp"
#include "brindlecap/py/streaming.hpp"
#include "brindlecap/py/toolkit.hpp"
#include "brindlecap/py/values.hpp"
#include "brindlecap/py/xsec.hpp"

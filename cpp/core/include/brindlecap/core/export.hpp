#pragma once

// Symbols of the shared core library that modules call.
#define BRINDLECAP_CORE_API __attribute__((visibility("default")))

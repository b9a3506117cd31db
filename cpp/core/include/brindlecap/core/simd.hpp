#pragma once

// Hot loops are built for the baseline instruction set and for AVX2, the
// variant chosen once when the library loads. Lanes compute each element as the
// scalar code does and nothing is contracted, so both give the same bits.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define BRINDLECAP_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define BRINDLECAP_VECTOR_CLONES
#endif

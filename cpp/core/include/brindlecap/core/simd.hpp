#pragma once

// Hot loops are built for the baseline instruction set and for AVX2, the
// variant chosen once when the library loads. Lanes compute each element as the
// scalar code does and nothing is contracted, so both give the same bits.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define BRINDLECAP_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define BRINDLECAP_VECTOR_CLONES
#endif

// Kernels whose auto-vectorised form is slow also carry a hand-written AVX2
// path, built per function (never for the whole file) and taken only when the
// processor has AVX2. It uses the same IEEE operations in the same order as
// the scalar rule, so both give the same bits.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define BRINDLECAP_AVX2_KERNELS 1
#define BRINDLECAP_AVX2_TARGET __attribute__((target("avx2")))
#else
#define BRINDLECAP_AVX2_KERNELS 0
#define BRINDLECAP_AVX2_TARGET
#endif

/*
 * Computes SHA-256 and HMAC-SHA256 through two sets of kernels, plain C++ and x86 SHA
 * instructions, that produce the same words. g_dispatch picks one set from what the processor
 * reports, and the public functions call through it, except those named portable. sha256_finish
 * does the padding for both the plain digest and the two passes of an HMAC, while the lane
 * functions take blocks that are already padded. An HmacSha256Key must go through hmac_sha256_init
 * before any MAC is computed with it. The C functions at the end wrap the same code over flat
 * arrays.
 */
#include "brindlecap/crypto/sha256.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Defined only on x86, where the intrinsics exist; elsewhere the hardware kernels are not compiled
// and Dispatch keeps its portable defaults.
#define BRINDLECAP_SHA_X86 1
#endif

namespace brindlecap::crypto {

namespace {

// The 16-byte alignment is required: compress_hw reads four constants at a time with an aligned
// load, which faults on a misaligned address.
alignas(16) constexpr std::uint32_t K[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u};

// n must lie in 1..31, because n = 0 would shift by 32, which is undefined. The callers here use 2
// to 25.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Built from single bytes, so it works at any alignment and on any host byte order: bytes 01 02 03
// 04 give 0x01020304. The casts come before the shifts because a byte promoted to int could
// overflow into the sign bit.
inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

// The inverse of load_be32; each cast keeps the low eight bits.
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

inline void block_words(const std::uint8_t block[64], std::uint32_t w[16]) {
    for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
}

// The outer block of an HMAC after the inner digest: eight digest words, the
// 0x80 marker, and the length of key block plus digest, 96 bytes = 768 bits.
inline void outer_words(const std::uint32_t digest[8], std::uint32_t w[16]) {
    // The digest words go in as they are: storing them big-endian and loading them back would give
    // the same values.
    for (int i = 0; i < 8; ++i) w[i] = digest[i];
    w[8] = 0x80000000u;
    // The loop also clears word 14, the high half of the 64-bit length, since 768 fits in the low
    // half.
    for (int i = 9; i < 15; ++i) w[i] = 0;
    w[15] = 768;
}

// Takes message words in host order, so byte conversion is left to the caller. All additions are
// on unsigned 32-bit values and wrap modulo 2^32, as the algorithm needs.
void compress_words_portable(std::uint32_t state[8], const std::uint32_t block[16]) noexcept {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = block[i];
    // Each new word depends only on words up to 16 places back, so one ascending pass fills the
    // schedule; the first is w[16] = w[0] + s0(w[1]) + w[9] + s1(w[14]).
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const std::uint32_t ch = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + S1 + ch + K[i] + w[i];
        const std::uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = S0 + maj;
        // The variables shift from the bottom up so that each one is read before it is
        // overwritten; e in particular needs the old d, which is replaced on the next line.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The rounds ran on copies, so state still holds the incoming value and the result is added to
    // it. This sum is what chains one block to the next.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// Blocks must be taken in order, as each one starts from the state the last one left. With zero
// blocks state is unchanged.
void compress_blocks_portable(std::uint32_t state[8], const std::uint8_t* data,
                              std::size_t blocks) noexcept {
    std::uint32_t w[16];
    for (std::size_t b = 0; b < blocks; ++b) {
        block_words(data + 64 * b, w);
        compress_words_portable(state, w);
    }
}

void compress_lanes_portable(std::uint32_t (*states)[8], const std::uint32_t (*words)[16],
                             int lanes) noexcept {
    for (int j = 0; j < lanes; ++j) compress_words_portable(states[j], words[j]);
}

// Each lane starts from copies of the two key states, so the key is never modified and one key can
// serve many messages.
void hmac_block_lanes_portable(const HmacSha256Key& key, const std::uint32_t (*blocks)[16],
                               std::uint32_t (*macs)[8], int lanes) noexcept {
    for (int j = 0; j < lanes; ++j) {
        std::uint32_t inner[8], w[16];
        std::memcpy(inner, key.inner_state, sizeof inner);
        compress_words_portable(inner, blocks[j]);
        outer_words(inner, w);
        // macs[j] doubles as the working state of the outer hash. Its sizeof is the full 32 bytes,
        // because it is an array of eight words and not a pointer.
        std::memcpy(macs[j], key.outer_state, sizeof macs[j]);
        compress_words_portable(macs[j], w);
    }
}

#ifdef BRINDLECAP_SHA_X86

// Lets these functions use SHA and SSE4.1 instructions while the rest is built for the baseline
// target. They may run only after cpu_has_sha has returned true, otherwise the processor raises an
// illegal instruction.
#define BRINDLECAP_SHA_TARGET __attribute__((target("sha,sse4.1")))

// The SHA extensions keep the eight working variables as two vectors, ABEF
// and CDGH, and run two rounds per instruction. L independent compressions are
// advanced step by step together, so that one lane's rounds fill the latency
// of another's. `w` holds each lane's 16 message words as four vectors of
// four words (first word in the lowest element).
template <int L>
BRINDLECAP_SHA_TARGET inline __attribute__((always_inline)) void compress_hw(__m128i* abef,
                                                                             __m128i* cdgh,
                                                                             __m128i (*w)[4]) {
    // The rounds overwrite abef and cdgh in place, so the incoming state is kept for the addition
    // at the end.
    __m128i abef_save[L], cdgh_save[L];
#pragma GCC unroll 4
    for (int j = 0; j < L; ++j) {
        abef_save[j] = abef[j];
        cdgh_save[j] = cdgh[j];
    }
#pragma GCC unroll 16
    // Each pass does four rounds with constants K[4g] to K[4g+3], giving 64 rounds over 16 passes.
    for (int g = 0; g < 16; ++g) {
        const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(&K[4 * g]));
#pragma GCC unroll 4
        for (int j = 0; j < L; ++j) {
            __m128i m;
            // The first 16 rounds use the message words directly; from g = 4 on, four new schedule
            // words are made per pass.
            if (g < 4) {
                m = w[j][g];
            } else {
                // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
                __m128i t = _mm_sha256msg1_epu32(w[j][g & 3], w[j][(g + 1) & 3]);
                // The byte shift by 4 picks the W[t-7] terms out of two neighbouring vectors. At g
                // = 4 these hold W[8..11] and W[12..15], and the result is W[9..12].
                t = _mm_add_epi32(t, _mm_alignr_epi8(w[j][(g + 3) & 3], w[j][(g + 2) & 3], 4));
                // This step adds the s1 terms. The upper two words depend on the lower two being
                // computed here, which the instruction handles itself.
                m = _mm_sha256msg2_epu32(t, w[j][(g + 3) & 3]);
                // w is a ring of four vectors, and the new words replace the oldest ones, 16
                // places back. The message is therefore destroyed, and callers must reload w
                // before another compression.
                w[j][g & 3] = m;
            }
            __m128i wk = _mm_add_epi32(m, k);
            // The instruction returns the new ABEF after two rounds, and the old ABEF serves as
            // the new CDGH. The two variables thus swap roles here and swap back on the second
            // call, so after four rounds their names are right again.
            cdgh[j] = _mm_sha256rnds2_epu32(cdgh[j], abef[j], wk);
            // The instruction reads only the low two elements, so the upper two round inputs are
            // moved down for the next two rounds.
            wk = _mm_shuffle_epi32(wk, 0x0E);
            abef[j] = _mm_sha256rnds2_epu32(abef[j], cdgh[j], wk);
        }
    }
#pragma GCC unroll 4
    for (int j = 0; j < L; ++j) {
        abef[j] = _mm_add_epi32(abef[j], abef_save[j]);
        cdgh[j] = _mm_add_epi32(cdgh[j], cdgh_save[j]);
    }
}

// state words a..h <-> the ABEF/CDGH pair.
BRINDLECAP_SHA_TARGET inline __attribute__((always_inline)) void state_to_hw(
    const std::uint32_t state[8], __m128i& abef, __m128i& cdgh) {
    // The local names list the elements from highest to lowest, so dcba has a in the lowest
    // element. Unaligned loads are used because the state words are only guaranteed 4-byte
    // alignment.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    // 0xB1 swaps the words within each half and 0x1B reverses all four, which puts each needed
    // pair in order for the align and the blend to join.
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    abef = _mm_alignr_epi8(cdab, efgh, 8);
    cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
}

// The pair back to a..h as two vectors (a,b,c,d) and (e,f,g,h).
BRINDLECAP_SHA_TARGET inline __attribute__((always_inline)) void hw_to_words(__m128i abef,
                                                                             __m128i cdgh,
                                                                             __m128i& dcba,
                                                                             __m128i& hgfe) {
    // Undoes state_to_hw with the same shuffles in the other order; a ends up in the lowest
    // element of dcba and e in the lowest of hgfe, ready to be stored in sequence.
    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
}

// The eight state words of a lane, in order, from the instructions' layout.
BRINDLECAP_SHA_TARGET inline __attribute__((always_inline)) void store_hw(__m128i abef,
                                                                          __m128i cdgh,
                                                                          std::uint32_t* out) {
    __m128i dcba, hgfe;
    hw_to_words(abef, cdgh, dcba, hgfe);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&out[0]), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&out[4]), hgfe);
}

// L is a compile-time count so the lane loops unroll fully. The words are already in host order,
// so no byte swap is needed, and each state is both the input and the output of its lane.
template <int L>
BRINDLECAP_SHA_TARGET void compress_lanes_hw(std::uint32_t (*states)[8],
                                             const std::uint32_t (*words)[16]) {
    __m128i abef[L], cdgh[L], w[L][4];
#pragma GCC unroll 4
    for (int j = 0; j < L; ++j) {
        state_to_hw(states[j], abef[j], cdgh[j]);
        for (int g = 0; g < 4; ++g)
            w[j][g] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&words[j][4 * g]));
    }
    compress_hw<L>(abef, cdgh, w);
#pragma GCC unroll 4
    for (int j = 0; j < L; ++j) {
        store_hw(abef[j], cdgh[j], states[j]);
    }
}

// Consecutive blocks of one message: the state stays in the instructions'
// layout from the first block to the last, and each block's bytes are turned
// into big-endian words in the vector registers.
BRINDLECAP_SHA_TARGET void compress_blocks_hw(std::uint32_t state[8], const std::uint8_t* data,
                                              std::size_t blocks) noexcept {
    // Reverses the bytes within each 32-bit element: the lowest byte of the result comes from byte
    // 3. The shuffle that uses it needs SSSE3, which is why cpu_has_sha tests for that too.
    const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    __m128i abef[1], cdgh[1], w[1][4];
    state_to_hw(state, abef[0], cdgh[0]);
    for (std::size_t b = 0; b < blocks; ++b, data += 64) {
        // w is loaded afresh for every block, since compress_hw has overwritten it with schedule
        // words.
        for (int g = 0; g < 4; ++g) {
            w[0][g] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), swap);
        }
        compress_hw<1>(abef, cdgh, w);
    }
    store_hw(abef[0], cdgh[0], state);
}

// HMAC of one final inner block per lane, without leaving the registers
// between the inner and the outer hash: the inner digest words are the outer
// block's first eight message words as they stand.
template <int L>
BRINDLECAP_SHA_TARGET void hmac_block_lanes_hw(const HmacSha256Key& key,
                                               const std::uint32_t (*blocks)[16],
                                               std::uint32_t (*macs)[8]) {
    // The two key states are converted once and then copied into every lane.
    __m128i inner_abef, inner_cdgh, outer_abef, outer_cdgh;
    state_to_hw(key.inner_state, inner_abef, inner_cdgh);
    state_to_hw(key.outer_state, outer_abef, outer_cdgh);
    // Message words 8 to 11 of the outer block: the marker sits in the lowest element, which is
    // word 8.
    const __m128i pad = _mm_set_epi32(0, 0, 0, int(0x80000000u));
    // Message words 12 to 15: the bit length sits in the highest element, which is word 15.
    const __m128i len = _mm_set_epi32(768, 0, 0, 0);

    __m128i abef[L], cdgh[L], w[L][4];
#pragma GCC unroll 4
    for (int j = 0; j < L; ++j) {
        abef[j] = inner_abef;
        cdgh[j] = inner_cdgh;
        for (int g = 0; g < 4; ++g)
            w[j][g] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&blocks[j][4 * g]));
    }
    compress_hw<L>(abef, cdgh, w);
#pragma GCC unroll 4
    for (int j = 0; j < L; ++j) {
        // The inner digest has to be moved into w before abef and cdgh are reset to the outer key
        // state just below.
        hw_to_words(abef[j], cdgh[j], w[j][0], w[j][1]);
        w[j][2] = pad;
        w[j][3] = len;
        abef[j] = outer_abef;
        cdgh[j] = outer_cdgh;
    }
    compress_hw<L>(abef, cdgh, w);
#pragma GCC unroll 4
    for (int j = 0; j < L; ++j) {
        store_hw(abef[j], cdgh[j], macs[j]);
    }
}

// More than three lanes spill the sixteen vector registers; wider requests
// are cut into pairs and triples.
void compress_lanes_hw_any(std::uint32_t (*states)[8], const std::uint32_t (*words)[16],
                           int lanes) noexcept {
    while (lanes > 0) {
        // Taking two from any count of four or more leaves at least two, so a single lane runs
        // alone only when one was requested: 4 becomes 2 + 2, 5 becomes 2 + 3, and 7 becomes 2 + 2
        // + 3.
        const int n = lanes >= 4 ? 2 : lanes;
        switch (n) {
            case 1:
                compress_lanes_hw<1>(states, words);
                break;
            case 2:
                compress_lanes_hw<2>(states, words);
                break;
            default:
                compress_lanes_hw<3>(states, words);
                break;
        }
        states += n;
        words += n;
        lanes -= n;
    }
}

// Cuts the request exactly as compress_lanes_hw_any does; the switch turns the run-time count into
// the template argument. A count of zero or less does nothing.
void hmac_block_lanes_hw_any(const HmacSha256Key& key, const std::uint32_t (*blocks)[16],
                             std::uint32_t (*macs)[8], int lanes) noexcept {
    while (lanes > 0) {
        const int n = lanes >= 4 ? 2 : lanes;
        switch (n) {
            case 1:
                hmac_block_lanes_hw<1>(key, blocks, macs);
                break;
            case 2:
                hmac_block_lanes_hw<2>(key, blocks, macs);
                break;
            default:
                hmac_block_lanes_hw<3>(key, blocks, macs);
                break;
        }
        blocks += n;
        macs += n;
        lanes -= n;
    }
}

// Reads the CPUID feature bits and asks for SSSE3, SSE4.1 and SHA together, because the kernels
// mix instructions from all three.
bool cpu_has_sha() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9);
    const bool sse41 = c & (1u << 19);
    // Leaf 7 may be queried only if the processor reports it; an unsupported leaf can return
    // unrelated data whose bits would be misread as features.
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    const bool sha = b & (1u << 29);
    return ssse3 && sse41 && sha;
}

#endif  // BRINDLECAP_SHA_X86

using CompressBlocksFn = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t) noexcept;
using CompressLanesFn = void (*)(std::uint32_t (*)[8], const std::uint32_t (*)[16], int) noexcept;
using HmacLanesFn = void (*)(const HmacSha256Key&, const std::uint32_t (*)[16],
                             std::uint32_t (*)[8], int) noexcept;

// Starts out fully portable and switches the three pointers and the flag together, so hardware
// tells the truth about each of them.
struct Dispatch {
    CompressBlocksFn blocks = compress_blocks_portable;
    CompressLanesFn compress = compress_lanes_portable;
    HmacLanesFn hmac = hmac_block_lanes_portable;
    bool hardware = false;
    Dispatch() {
#ifdef BRINDLECAP_SHA_X86
        if (cpu_has_sha()) {
            blocks = compress_blocks_hw;
            compress = compress_lanes_hw_any;
            hmac = hmac_block_lanes_hw_any;
            hardware = true;
        }
#endif
    }
};

// Chosen once when the library loads; read-only afterwards.
const Dispatch g_dispatch;

}  // namespace

// Goes straight to the portable code without consulting g_dispatch, so it can be compared with the
// dispatched result on the same machine.
void compress_portable(std::uint32_t state[8], const std::uint8_t block[64]) noexcept {
    std::uint32_t w[16];
    block_words(block, w);
    compress_words_portable(state, w);
}

void sha256_compress(std::uint32_t state[8], const std::uint8_t block[64]) noexcept {
    g_dispatch.blocks(state, block, 1);
}

void sha256_compress_blocks(std::uint32_t state[8], const std::uint8_t* data,
                            std::size_t blocks) noexcept {
    // Zero blocks is an ordinary case: sha256_finish asks for it whenever the message is shorter
    // than 64 bytes.
    if (blocks > 0) g_dispatch.blocks(state, data, blocks);
}

void sha256_compress_blocks_portable(std::uint32_t state[8], const std::uint8_t* data,
                                     std::size_t blocks) noexcept {
    compress_blocks_portable(state, data, blocks);
}

// lanes may exceed kSha256MaxLanes, as both kernels loop until every lane is done; zero or less
// leaves the states alone.
void sha256_compress_words(std::uint32_t (*states)[8], const std::uint32_t (*words)[16],
                           int lanes) noexcept {
    if (lanes > 0) g_dispatch.compress(states, words, lanes);
}

bool sha256_uses_hardware() noexcept { return g_dispatch.hardware; }

void sha256_state_bytes(const std::uint32_t state[8], std::uint8_t digest[32]) noexcept {
    for (int i = 0; i < 8; ++i) store_be32(digest + 4 * i, state[i]);
}

namespace {
// Hashes `length` bytes after `prefix_bytes` bytes already folded into
// `state` (they count toward the encoded message length).
void sha256_finish(std::uint32_t state[8], std::uint64_t prefix_bytes, const std::uint8_t* message,
                   std::size_t length, std::uint8_t digest[32]) noexcept {
    // The length covers the prefix as well: a 5-byte HMAC message after its 64-byte key block
    // gives (64 + 5) * 8 = 552 bits.
    const std::uint64_t total_bits = (prefix_bytes + length) * 8u;
    // The whole blocks are hashed straight from the message and only the remainder is copied: 200
    // bytes give an offset of 192 and a rest of 8.
    const std::size_t offset = length - length % 64;
    sha256_compress_blocks(state, message, offset / 64);
    std::uint8_t tail[128] = {};
    const std::size_t rest = length - offset;
    // The guard keeps memcpy from being handed a null message when the length is 0.
    if (rest) std::memcpy(tail, message + offset, rest);
    tail[rest] = 0x80;
    // The marker takes one byte and the length eight, so 55 left-over bytes just fill one block
    // (55 + 1 + 8 = 64) and 56 need a second one. The zeroed tail supplies the padding between
    // them.
    const std::size_t tail_len = rest <= 55 ? 64 : 128;
    // Writes the length big-endian, with its lowest byte in the last byte of the tail.
    for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = std::uint8_t(total_bits >> (8 * i));
    sha256_compress_blocks(state, tail, tail_len / 64);
    sha256_state_bytes(state, digest);
}
}  // namespace

void sha256(const std::uint8_t* message, std::size_t length, std::uint8_t digest[32]) noexcept {
    std::uint32_t state[8];
    std::memcpy(state, kSha256Init, sizeof state);
    sha256_finish(state, 0, message, length, digest);
}

void hmac_sha256_init(HmacSha256Key& ctx, const std::uint8_t* key,
                      std::size_t key_length) noexcept {
    std::uint8_t padded[64] = {};
    // A key of exactly 64 bytes is used as it is, while one of 65 is replaced by its 32-byte
    // digest. In both branches the zeros already in padded fill the rest of the block.
    if (key_length > 64) {
        sha256(key, key_length, padded);
    } else if (key_length) {
        std::memcpy(padded, key, key_length);
    }
    for (int i = 0; i < 64; ++i) {
        ctx.inner_block[i] = padded[i] ^ 0x36;
        ctx.outer_block[i] = padded[i] ^ 0x5c;
    }
    // Both states start from the initial hash value and absorb their own key block, so the blocks
    // must be filled in first.
    std::memcpy(ctx.inner_state, kSha256Init, sizeof ctx.inner_state);
    std::memcpy(ctx.outer_state, kSha256Init, sizeof ctx.outer_state);
    sha256_compress(ctx.inner_state, ctx.inner_block);
    sha256_compress(ctx.outer_state, ctx.outer_block);
}

// Resumes from the two saved key states, each of which stands for 64 bytes already hashed; that is
// the prefix passed to sha256_finish. The inner digest must be finished before state is reloaded
// for the outer pass.
void hmac_sha256(const HmacSha256Key& ctx, const std::uint8_t* message, std::size_t length,
                 std::uint8_t mac[32]) noexcept {
    std::uint32_t state[8];
    std::uint8_t inner[32];
    std::memcpy(state, ctx.inner_state, sizeof state);
    sha256_finish(state, 64, message, length, inner);
    std::memcpy(state, ctx.outer_state, sizeof state);
    sha256_finish(state, 64, inner, 32, mac);
}

void hmac_sha256_block_lanes_portable(const HmacSha256Key& ctx, const std::uint32_t (*blocks)[16],
                                      std::uint32_t (*macs)[8], int lanes) noexcept {
    hmac_block_lanes_portable(ctx, blocks, macs, lanes);
}

void hmac_sha256_block_lanes(const HmacSha256Key& ctx, const std::uint32_t (*blocks)[16],
                             std::uint32_t (*macs)[8], int lanes) noexcept {
    // The blocks go to the kernel unchecked, so their padding and length words must already be in
    // place.
    if (lanes > 0) g_dispatch.hmac(ctx, blocks, macs, lanes);
}

}  // namespace brindlecap::crypto

extern "C" {

void brindlecap_sha256(const unsigned char* message, std::size_t length, unsigned char* digest) {
    brindlecap::crypto::sha256(message, length, digest);
}

// Rebuilds the key state on every call, which costs at least two extra compressions; for many
// messages under one key, a kept HmacSha256Key avoids that.
void brindlecap_hmac_sha256(const unsigned char* key, std::size_t key_length,
                            const unsigned char* message, std::size_t length, unsigned char* mac) {
    brindlecap::crypto::HmacSha256Key ctx;
    brindlecap::crypto::hmac_sha256_init(ctx, key, key_length);
    brindlecap::crypto::hmac_sha256(ctx, message, length, mac);
}

int brindlecap_sha256_uses_hardware(void) { return brindlecap::crypto::sha256_uses_hardware(); }

void brindlecap_sha256_compress_portable(std::uint32_t* state, const unsigned char* block) {
    brindlecap::crypto::compress_portable(state, block);
}

// Any non-zero portable selects the plain C++ code; both branches update state in place.
void brindlecap_sha256_compress_blocks(std::uint32_t* state, const unsigned char* blocks,
                                       std::size_t count, int portable) {
    if (portable)
        brindlecap::crypto::sha256_compress_blocks_portable(state, blocks, count);
    else
        brindlecap::crypto::sha256_compress_blocks(state, blocks, count);
}

// Works through the lanes in batches of at most four, the size of the local word buffer: 6 lanes
// run as 4 and then 2. Lane j owns words 8j to 8j + 7 of states and bytes 64j to 64j + 63 of
// blocks.
void brindlecap_sha256_compress_lanes(std::uint32_t* states, const unsigned char* blocks,
                                      int lanes) {
    std::uint32_t words[brindlecap::crypto::kSha256MaxLanes][16];
    for (int done = 0; done < lanes; done += brindlecap::crypto::kSha256MaxLanes) {
        const int n = lanes - done < brindlecap::crypto::kSha256MaxLanes
                          ? lanes - done
                          : brindlecap::crypto::kSha256MaxLanes;
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < 16; ++i) {
                // The bytes are assembled into words here because sha256_compress_words expects
                // host-order words, not raw bytes.
                const unsigned char* p = blocks + 64 * (done + j) + 4 * i;
                words[j][i] = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                              (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
            }
        brindlecap::crypto::sha256_compress_words(
            reinterpret_cast<std::uint32_t (*)[8]>(states + 8 * done), words, n);
    }
}

// HMAC of single-block messages, hardware lanes (when present) or portable.
void brindlecap_hmac_sha256_block_lanes(const unsigned char* key, std::size_t key_length,
                                        const std::uint32_t* blocks, std::uint32_t* macs, int lanes,
                                        int portable) {
    brindlecap::crypto::HmacSha256Key ctx;
    brindlecap::crypto::hmac_sha256_init(ctx, key, key_length);
    // The flat arrays are viewed as rows, 16 words per message block and 8 per MAC, so they must
    // hold 16 * lanes and 8 * lanes words.
    auto b = reinterpret_cast<const std::uint32_t (*)[16]>(blocks);
    auto m = reinterpret_cast<std::uint32_t (*)[8]>(macs);
    if (portable)
        brindlecap::crypto::hmac_sha256_block_lanes_portable(ctx, b, m, lanes);
    else
        brindlecap::crypto::hmac_sha256_block_lanes(ctx, b, m, lanes);
}
}

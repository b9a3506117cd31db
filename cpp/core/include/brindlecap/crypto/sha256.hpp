#pragma once
// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104), written for short fixed
// messages in tight loops: no allocation, no locks, no library. The block
// compression uses the processor's SHA extensions when it has them (chosen
// once at load) and portable code otherwise; both give the same bits.

#include <cstddef>
#include <cstdint>

#include "brindlecap/core/export.hpp"

namespace brindlecap::crypto {

inline constexpr std::size_t kSha256BlockSize = 64;
inline constexpr std::size_t kSha256DigestSize = 32;

// The initial hash value H(0).
inline constexpr std::uint32_t kSha256Init[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u,
                                                 0xa54ff53au, 0x510e527fu, 0x9b05688cu,
                                                 0x1f83d9abu, 0x5be0cd19u};

// One block compression: state <- state + f(state, block).
BRINDLECAP_CORE_API void sha256_compress(std::uint32_t state[8],
                                         const std::uint8_t block[64]) noexcept;

// Compresses `blocks` consecutive 64-byte blocks of one message into state,
// as that many sha256_compress calls in order would; the long-message path.
BRINDLECAP_CORE_API void sha256_compress_blocks(std::uint32_t state[8], const std::uint8_t* data,
                                                std::size_t blocks) noexcept;
// The same on the portable code, whatever the processor has.
BRINDLECAP_CORE_API void sha256_compress_blocks_portable(std::uint32_t state[8],
                                                         const std::uint8_t* data,
                                                         std::size_t blocks) noexcept;

// Compresses `lanes` independent (state, block) pairs, each block given as its
// 16 big-endian message words. Independent lanes are interleaved, which hides
// the latency of the hardware rounds; each lane's result equals
// sha256_compress on its own.
inline constexpr int kSha256MaxLanes = 4;
BRINDLECAP_CORE_API void sha256_compress_words(std::uint32_t (*states)[8],
                                               const std::uint32_t (*words)[16],
                                               int lanes) noexcept;

// The whole digest of a message of any length, in one call.
BRINDLECAP_CORE_API void sha256(const std::uint8_t* message, std::size_t length,
                                std::uint8_t digest[32]) noexcept;

// The portable compression, whatever the processor has.
BRINDLECAP_CORE_API void compress_portable(std::uint32_t state[8],
                                           const std::uint8_t block[64]) noexcept;

// True when the compression runs on the processor's SHA instructions.
BRINDLECAP_CORE_API bool sha256_uses_hardware() noexcept;

// Writes the state words big-endian as a 32-byte digest.
BRINDLECAP_CORE_API void sha256_state_bytes(const std::uint32_t state[8],
                                            std::uint8_t digest[32]) noexcept;

// The keyed state of HMAC-SHA256, built once from the key and only read
// afterwards. Besides the two padded key blocks it keeps the state after
// compressing each of them, so a MAC of a message shorter than 56 bytes costs
// two compressions instead of four.
struct HmacSha256Key {
    std::uint8_t inner_block[64];  // padded key XOR 0x36..
    std::uint8_t outer_block[64];  // padded key XOR 0x5c..
    std::uint32_t inner_state[8];  // compression of inner_block from H(0)
    std::uint32_t outer_state[8];  // compression of outer_block from H(0)
};

// Keys longer than one block are hashed first, as RFC 2104 says.
BRINDLECAP_CORE_API void hmac_sha256_init(HmacSha256Key& ctx, const std::uint8_t* key,
                                          std::size_t key_length) noexcept;

// HMAC-SHA256 of a message of any length.
BRINDLECAP_CORE_API void hmac_sha256(const HmacSha256Key& ctx, const std::uint8_t* message,
                                     std::size_t length, std::uint8_t mac[32]) noexcept;

// HMAC-SHA256 of `lanes` short messages (at most 55 bytes each) under one key:
// blocks[j] is the message's final inner block as 16 words, already padded
// (0x80 marker, zeros, and the bit length of 64 key bytes plus the message in
// the last two words). macs[j] receives the MAC as 8 words; its bytes are the
// words big-endian. Two compressions per message.
BRINDLECAP_CORE_API void hmac_sha256_block_lanes(const HmacSha256Key& ctx,
                                                 const std::uint32_t (*blocks)[16],
                                                 std::uint32_t (*macs)[8], int lanes) noexcept;

// The same on the portable code, whatever the processor has.
BRINDLECAP_CORE_API void hmac_sha256_block_lanes_portable(const HmacSha256Key& ctx,
                                                          const std::uint32_t (*blocks)[16],
                                                          std::uint32_t (*macs)[8],
                                                          int lanes) noexcept;

}  // namespace brindlecap::crypto

// A plain C entry to the same code, so the library can be checked against the
// standards' known answers from any language (ctypes in the tests).
extern "C" {
BRINDLECAP_CORE_API void brindlecap_sha256(const unsigned char* message, std::size_t length,
                                           unsigned char* digest);
BRINDLECAP_CORE_API void brindlecap_hmac_sha256(const unsigned char* key, std::size_t key_length,
                                                const unsigned char* message, std::size_t length,
                                                unsigned char* mac);
BRINDLECAP_CORE_API int brindlecap_sha256_uses_hardware(void);
// The portable compression whatever the processor, and the lane dispatcher,
// so that both code paths can be compared on one machine.
BRINDLECAP_CORE_API void brindlecap_sha256_compress_portable(std::uint32_t* state,
                                                             const unsigned char* block);
// `count` consecutive blocks into one state, on the portable code when
// `portable` is set, else as the library's own hashing does.
BRINDLECAP_CORE_API void brindlecap_sha256_compress_blocks(std::uint32_t* state,
                                                           const unsigned char* blocks,
                                                           std::size_t count, int portable);
BRINDLECAP_CORE_API void brindlecap_sha256_compress_lanes(std::uint32_t* states,
                                                          const unsigned char* blocks, int lanes);
BRINDLECAP_CORE_API void brindlecap_hmac_sha256_block_lanes(const unsigned char* key,
                                                            std::size_t key_length,
                                                            const std::uint32_t* blocks,
                                                            std::uint32_t* macs, int lanes,
                                                            int portable);
}

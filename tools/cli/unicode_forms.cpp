#include "cli/unicode_forms.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#define DADEZE_CLI_X86_BLOCKS 1
#include <immintrin.h>
#include <atomic>
#else
#define DADEZE_CLI_X86_BLOCKS 0
#endif

#include "host/name_index.h"

namespace dadeze::cli {

namespace {

constexpr uint16_t REPLACEMENT = 0xFFFD;
constexpr bool MACHINE_BIG = std::endian::native == std::endian::big;

bool is_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

uint16_t read_unit(const unsigned char *p, bool big) {
    return big ? static_cast<uint16_t>((p[0] << 8) | p[1]) : static_cast<uint16_t>(p[0] | (p[1] << 8));
}
void write_unit(unsigned char *p, uint16_t u, bool big) {
    p[big ? 0 : 1] = static_cast<unsigned char>(u >> 8);
    p[big ? 1 : 0] = static_cast<unsigned char>(u);
}

bool form_big_endian(unicode_form f) {
    switch (f) {
    case unicode_form::utf16be:
    case unicode_form::ucs2be: return true;
    case unicode_form::utf16le:
    case unicode_form::ucs2le: return false;
    default: return MACHINE_BIG;
    }
}

// One UTF-8 character at in[0..len): 0 incomplete, -1 invalid, else its length with *cp set.
int utf8_char(const unsigned char *in, size_t len, uint32_t *cp) {
    const unsigned char b = in[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    int n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    uint32_t value = b & (0xFF >> (n + 1));
    for (int i = 1; i < n; ++i) {
        if (static_cast<size_t>(i) >= len) return 0;
        const unsigned char c = in[i];
        if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return -1;
        value = (value << 6) | (c & 0x3F);
    }
    *cp = value;
    return n;
}

// ---- runs ----------------------------------------------------------------------------------
// The fast paths take the characters that need no decision: well-formed characters of the BMP
// that fit the room. They stop before anything else (malformed or cut input, a surrogate, a
// character beyond U+FFFF, a byte-order mark, too little room), where the per-character code
// below decides exactly as it does without them. SSE2 is part of x86-64, so the 16-byte runs need
// no run-time check; elsewhere the scalar loops do all the work.

constexpr size_t SCALAR_STRETCH = 16;  // characters between two tries of a SIMD run

// Leading UTF-8 bytes of ASCII characters, 16 at a time, as UCS-2 units.
size_t ascii_run_to_units(const unsigned char *in, size_t n, uint16_t *out) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (n - i >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        if (_mm_movemask_epi8(bytes) != 0) break;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i + 8), _mm_unpackhi_epi8(bytes, zero));
        i += 16;
    }
#else
    (void)in;
    (void)n;
    (void)out;
#endif
    return i;
}

// Leading UCS-2 units below U+0080, 16 at a time, as UTF-8 bytes.
size_t ascii_run_to_bytes(const uint16_t *in, size_t n, unsigned char *out) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i zero = _mm_setzero_si128();
    while (n - i >= 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 8));
        const __m128i over = _mm_and_si128(_mm_or_si128(a, b), high);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(over, zero)) != 0xFFFF) break;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(a, b));
        i += 16;
    }
#else
    (void)in;
    (void)n;
    (void)out;
#endif
    return i;
}

#if defined(__SSE2__)
__m128i swapped_units(__m128i x) { return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8)); }
// All eight units outside the surrogates.
bool no_surrogate(__m128i units) {
    const __m128i top = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xF800)));
    return _mm_movemask_epi8(_mm_cmpeq_epi16(top, _mm_set1_epi16(static_cast<short>(0xD800)))) == 0;
}
#endif

// ---- SSSE3 and AVX2 blocks of mixed text ---------------------------------------------------
// Sixteen bytes of UTF-8 (or eight units of UCS-2) a step, 32 (16) with AVX2, whatever the mix of
// one-, two- and three-byte characters, with shuffles from tables indexed by the lengths. A block
// that holds anything else (a byte that starts no such character, a missing or stray
// continuation, an overlong form, a surrogate) is left whole to the smaller blocks and the scalar
// code. Chosen at run time: neither is part of the baseline processor the tool is built for.
#if DADEZE_CLI_X86_BLOCKS

struct shuffle_tables {
    // Decoding: the 16-bit lanes of the set bits of an 8-bit mask, packed to the front.
    alignas(16) unsigned char pack_units[256][16];
    unsigned char bits[256];  // set bits of a byte
    // Encoding: four 32-bit lanes holding one UTF-8 character each, low byte first; index bit k
    // says unit k needs two bytes or more, bit k + 4 three. Their bytes packed to the front.
    alignas(16) unsigned char pack_bytes[256][16];
    unsigned char pack_length[256];
};

constexpr shuffle_tables make_shuffle_tables() {
    shuffle_tables t{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned n = 0;
        for (unsigned k = 0; k < 8; ++k) {
            if ((m >> k & 1) == 0) continue;
            t.pack_units[m][2 * n] = static_cast<unsigned char>(2 * k);
            t.pack_units[m][2 * n + 1] = static_cast<unsigned char>(2 * k + 1);
            ++n;
        }
        t.bits[m] = static_cast<unsigned char>(n);
        for (unsigned k = 2 * n; k < 16; ++k) t.pack_units[m][k] = 0x80;
        unsigned b = 0;
        for (unsigned k = 0; k < 4; ++k) {
            const unsigned length = 1 + (m >> k & 1) + (m >> (k + 4) & 1);
            for (unsigned j = 0; j < length; ++j) t.pack_bytes[m][b++] = static_cast<unsigned char>(4 * k + j);
        }
        t.pack_length[m] = static_cast<unsigned char>(b);
        for (; b < 16; ++b) t.pack_bytes[m][b] = 0x80;
    }
    return t;
}

constexpr shuffle_tables SHUFFLES = make_shuffle_tables();

unicode_blocks processor_blocks() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return unicode_blocks::avx2;
    return __builtin_cpu_supports("ssse3") ? unicode_blocks::ssse3 : unicode_blocks::none;
}
const unicode_blocks processor_level = processor_blocks();
std::atomic<unicode_blocks> blocks_limit{unicode_blocks::avx2};

unicode_blocks blocks_in_use() { return std::min(processor_level, blocks_limit.load(std::memory_order_relaxed)); }

// Masks of the bytes of v: bit k for byte k.
__attribute__((target("ssse3"))) inline unsigned byte_mask(__m128i v) {
    return static_cast<unsigned>(_mm_movemask_epi8(v));
}

// UTF-8 to UCS-2 in blocks of sixteen bytes: each block takes the characters that start in it,
// the last ones ending up to two bytes after it. Reads 32 bytes and writes 16 units at most from
// the block's start, so both must be there. Returns the bytes consumed; *produced units.
__attribute__((target("ssse3"))) size_t utf8_blocks(const unsigned char *in, size_t n, uint16_t *out, size_t room,
                                                    size_t *produced) {
    size_t i = 0, o = 0;
    const __m128i zero = _mm_setzero_si128();
    const __m128i low6 = _mm_set1_epi16(0x3F);
    while (n - i >= 32 && room - o >= 16) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        const unsigned high = byte_mask(v0);
        if (high == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), _mm_unpacklo_epi8(v0, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o + 8), _mm_unpackhi_epi8(v0, zero));
            i += 16;
            o += 16;
            continue;
        }
        const __m128i v16 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 16));
        // As signed bytes: continuations -128..-65, two-byte leads C2..DF -62..-33, three-byte
        // leads E0..EF -32..-17.
        const unsigned cont = byte_mask(_mm_cmplt_epi8(v0, _mm_set1_epi8(-64))) |
                              byte_mask(_mm_cmplt_epi8(v16, _mm_set1_epi8(-64))) << 16;
        const unsigned lead2 =
            byte_mask(_mm_and_si128(_mm_cmpgt_epi8(v0, _mm_set1_epi8(-63)), _mm_cmplt_epi8(v0, _mm_set1_epi8(-32))));
        const unsigned lead3 =
            byte_mask(_mm_and_si128(_mm_cmpgt_epi8(v0, _mm_set1_epi8(-33)), _mm_cmplt_epi8(v0, _mm_set1_epi8(-16))));
        const unsigned ascii = ~high & 0xFFFF;
        const unsigned needed = lead2 << 1 | lead3 << 1 | lead3 << 2;  // continuations the leads need
        if ((ascii | lead2 | lead3 | (cont & 0xFFFF)) != 0xFFFF || (needed & ~cont) != 0 ||
            (cont & ~needed & 0xFFFF) != 0)
            break;
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 1));
        const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 2));
        __m128i units[2];
        __m128i bad = zero;
        for (int h = 0; h < 2; ++h) {
            const __m128i b0 = h == 0 ? _mm_unpacklo_epi8(v0, zero) : _mm_unpackhi_epi8(v0, zero);
            const __m128i t1 = _mm_and_si128(h == 0 ? _mm_unpacklo_epi8(v1, zero) : _mm_unpackhi_epi8(v1, zero), low6);
            const __m128i t2 = _mm_and_si128(h == 0 ? _mm_unpacklo_epi8(v2, zero) : _mm_unpackhi_epi8(v2, zero), low6);
            const __m128i two = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b0, _mm_set1_epi16(0x1F)), 6), t1);
            const __m128i three =
                _mm_or_si128(_mm_or_si128(_mm_slli_epi16(b0, 12), _mm_slli_epi16(t1, 6)), t2);  // lead's top bits drop
            const __m128i is1 = _mm_cmplt_epi16(b0, _mm_set1_epi16(0x80));
            const __m128i is3 = _mm_cmpgt_epi16(b0, _mm_set1_epi16(0xDF));
            units[h] = _mm_or_si128(
                _mm_and_si128(is1, b0),
                _mm_andnot_si128(is1, _mm_or_si128(_mm_and_si128(is3, three), _mm_andnot_si128(is3, two))));
            // A three-byte form below U+0800 is overlong; U+D800..U+DFFF are surrogates.
            const __m128i top = _mm_and_si128(three, _mm_set1_epi16(static_cast<short>(0xF800)));
            const __m128i wrong = _mm_or_si128(_mm_cmpeq_epi16(top, zero),
                                               _mm_cmpeq_epi16(top, _mm_set1_epi16(static_cast<short>(0xD800))));
            bad = _mm_or_si128(bad, _mm_and_si128(is3, wrong));
        }
        if (_mm_movemask_epi8(bad) != 0) break;
        const unsigned starts = ascii | lead2 | lead3;
        const unsigned lo = starts & 0xFF, hi = starts >> 8;
        _mm_storeu_si128(
            reinterpret_cast<__m128i *>(out + o),
            _mm_shuffle_epi8(units[0], _mm_load_si128(reinterpret_cast<const __m128i *>(SHUFFLES.pack_units[lo]))));
        o += SHUFFLES.bits[lo];
        _mm_storeu_si128(
            reinterpret_cast<__m128i *>(out + o),
            _mm_shuffle_epi8(units[1], _mm_load_si128(reinterpret_cast<const __m128i *>(SHUFFLES.pack_units[hi]))));
        o += SHUFFLES.bits[hi];
        i += 16 + ((needed >> 17 & 1) != 0 ? 2 : (needed >> 16 & 1));
    }
    *produced = o;
    return i;
}

// Four units (32-bit lanes) as UTF-8 words, low byte first, packed to `out` (16 bytes written).
// Returns the bytes of the characters.
__attribute__((target("ssse3"))) inline size_t utf8_words(__m128i u, unsigned key, unsigned char *out) {
    const __m128i low6 = _mm_set1_epi32(0x3F);
    const __m128i last = _mm_slli_epi32(_mm_and_si128(u, low6), 8);  // the last byte's bits, one byte up
    const __m128i two = _mm_or_si128(_mm_or_si128(_mm_srli_epi32(u, 6), last), _mm_set1_epi32(0x80C0));
    const __m128i three =
        _mm_or_si128(_mm_or_si128(_mm_srli_epi32(u, 12), _mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(u, 6), low6), 8)),
                     _mm_or_si128(_mm_slli_epi32(last, 8), _mm_set1_epi32(0x8080E0)));
    const __m128i ge80 = _mm_cmpgt_epi32(u, _mm_set1_epi32(0x7F));
    const __m128i ge800 = _mm_cmpgt_epi32(u, _mm_set1_epi32(0x7FF));
    const __m128i word =
        _mm_or_si128(_mm_andnot_si128(ge80, u),
                     _mm_and_si128(ge80, _mm_or_si128(_mm_and_si128(ge800, three), _mm_andnot_si128(ge800, two))));
    _mm_storeu_si128(
        reinterpret_cast<__m128i *>(out),
        _mm_shuffle_epi8(word, _mm_load_si128(reinterpret_cast<const __m128i *>(SHUFFLES.pack_bytes[key]))));
    return SHUFFLES.pack_length[key];
}

// UCS-2 to UTF-8 in blocks of eight units while none is a surrogate. Writes up to 32 bytes from
// the block's start, so they must be there. Returns the units consumed; *produced bytes.
__attribute__((target("ssse3"))) size_t utf8_encode_blocks(const uint16_t *in, size_t n, unsigned char *out,
                                                           size_t room, size_t *produced) {
    size_t i = 0, o = 0;
    const __m128i zero = _mm_setzero_si128();
    while (n - i >= 8 && room - o >= 32) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        const __m128i top = _mm_and_si128(x, _mm_set1_epi16(static_cast<short>(0xF800)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(top, _mm_set1_epi16(static_cast<short>(0xD800)))) != 0) break;
        const __m128i below80 = _mm_cmpeq_epi16(_mm_and_si128(x, _mm_set1_epi16(static_cast<short>(0xFF80))), zero);
        const __m128i below800 = _mm_cmpeq_epi16(top, zero);
        // Bits 0-7: unit below U+0080; bits 8-15: below U+0800 (inverted below).
        const unsigned below = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(below80, below800)));
        if (below == 0xFFFF) {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out + o), _mm_packus_epi16(x, x));
            i += 8;
            o += 8;
            continue;
        }
        const unsigned m = ~below & 0xFFFF;
        o += utf8_words(_mm_unpacklo_epi16(x, zero), (m & 0x0F) | (m >> 4 & 0xF0), out + o);
        o += utf8_words(_mm_unpackhi_epi16(x, zero), (m >> 4 & 0x0F) | (m >> 8 & 0xF0), out + o);
        i += 8;
    }
    *produced = o;
    return i;
}

// The same with AVX2, thirty-two bytes (sixteen units) a step; the SSSE3 blocks follow them.
__attribute__((target("avx2"))) inline __m256i shuffle_pair(const unsigned char (&low)[16],
                                                            const unsigned char (&high)[16]) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(low))),
                                   _mm_load_si128(reinterpret_cast<const __m128i *>(high)), 1);
}

// The units of sixteen positions (bytes b0, the next b1 and the one after b2 of each); *bad
// marks the overlong and surrogate three-byte forms.
__attribute__((target("avx2"))) inline __m256i units_at(__m128i first, __m128i second, __m128i third, __m256i *bad) {
    const __m256i low6 = _mm256_set1_epi16(0x3F);
    const __m256i b0 = _mm256_cvtepu8_epi16(first);
    const __m256i t1 = _mm256_and_si256(_mm256_cvtepu8_epi16(second), low6);
    const __m256i t2 = _mm256_and_si256(_mm256_cvtepu8_epi16(third), low6);
    const __m256i two = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(b0, _mm256_set1_epi16(0x1F)), 6), t1);
    const __m256i three = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(b0, 12), _mm256_slli_epi16(t1, 6)), t2);
    const __m256i is1 = _mm256_cmpgt_epi16(_mm256_set1_epi16(0x80), b0);
    const __m256i is3 = _mm256_cmpgt_epi16(b0, _mm256_set1_epi16(0xDF));
    const __m256i top = _mm256_and_si256(three, _mm256_set1_epi16(static_cast<short>(0xF800)));
    const __m256i wrong = _mm256_or_si256(_mm256_cmpeq_epi16(top, _mm256_setzero_si256()),
                                          _mm256_cmpeq_epi16(top, _mm256_set1_epi16(static_cast<short>(0xD800))));
    *bad = _mm256_or_si256(*bad, _mm256_and_si256(is3, wrong));
    return _mm256_blendv_epi8(_mm256_blendv_epi8(two, three, is3), b0, is1);
}

// Packs the units of the set bits of `starts` (16 bits) to out; returns how many.
__attribute__((target("avx2"))) inline size_t pack_units(__m256i units, unsigned starts, uint16_t *out) {
    const unsigned lo = starts & 0xFF, hi = starts >> 8;
    const __m256i packed = _mm256_shuffle_epi8(units, shuffle_pair(SHUFFLES.pack_units[lo], SHUFFLES.pack_units[hi]));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + SHUFFLES.bits[lo]), _mm256_extracti128_si256(packed, 1));
    return SHUFFLES.bits[lo] + SHUFFLES.bits[hi];
}

// Reads 34 bytes and writes 32 units at most from the block's start.
__attribute__((target("avx2"))) size_t utf8_blocks_avx2(const unsigned char *in, size_t n, uint16_t *out, size_t room,
                                                        size_t *produced) {
    size_t i = 0, o = 0;
    while (n - i >= 34 && room - o >= 32) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        const uint32_t high = static_cast<uint32_t>(_mm256_movemask_epi8(v0));
        if (high == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v0)));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + o + 16),
                                _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v0, 1)));
            i += 32;
            o += 32;
            continue;
        }
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i + 1));
        const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i + 2));
        const __m256i c0 = _mm256_set1_epi8(-64);
        // The continuations of positions 0-33; positions 32 and 33 are bytes 30 and 31 of v2.
        const uint64_t cont =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(c0, v0))) |
            static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(c0, v2))) >> 30) << 32;
        const uint32_t lead2 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(
            _mm256_cmpgt_epi8(v0, _mm256_set1_epi8(-63)), _mm256_cmpgt_epi8(_mm256_set1_epi8(-32), v0))));
        const uint32_t lead3 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(
            _mm256_cmpgt_epi8(v0, _mm256_set1_epi8(-33)), _mm256_cmpgt_epi8(_mm256_set1_epi8(-16), v0))));
        const uint32_t ascii = ~high;
        const uint64_t needed = static_cast<uint64_t>(lead2 | lead3) << 1 | static_cast<uint64_t>(lead3) << 2;
        if ((ascii | lead2 | lead3 | static_cast<uint32_t>(cont)) != 0xFFFFFFFF || (needed & ~cont) != 0 ||
            (cont & ~needed & 0xFFFFFFFF) != 0)
            break;
        __m256i bad = _mm256_setzero_si256();
        const __m256i first =
            units_at(_mm256_castsi256_si128(v0), _mm256_castsi256_si128(v1), _mm256_castsi256_si128(v2), &bad);
        const __m256i second = units_at(_mm256_extracti128_si256(v0, 1), _mm256_extracti128_si256(v1, 1),
                                        _mm256_extracti128_si256(v2, 1), &bad);
        if (_mm256_movemask_epi8(bad) != 0) break;
        const uint32_t starts = ascii | lead2 | lead3;
        o += pack_units(first, starts & 0xFFFF, out + o);
        o += pack_units(second, starts >> 16, out + o);
        i += 32 + ((needed >> 33 & 1) != 0 ? 2 : (needed >> 32 & 1));
    }
    *produced = o;
    return i;
}

// Eight units (32-bit lanes) as UTF-8 words, packed to `out` by the keys of units 0-3 and 4-7
// (32 bytes written at most); returns the bytes of the characters.
__attribute__((target("avx2"))) inline size_t utf8_words_avx2(__m128i eight, unsigned key0, unsigned key1,
                                                              unsigned char *out) {
    const __m256i u = _mm256_cvtepu16_epi32(eight);
    const __m256i low6 = _mm256_set1_epi32(0x3F);
    const __m256i last = _mm256_slli_epi32(_mm256_and_si256(u, low6), 8);
    const __m256i two = _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(u, 6), last), _mm256_set1_epi32(0x80C0));
    const __m256i three =
        _mm256_or_si256(_mm256_or_si256(_mm256_srli_epi32(u, 12),
                                        _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(u, 6), low6), 8)),
                        _mm256_or_si256(_mm256_slli_epi32(last, 8), _mm256_set1_epi32(0x8080E0)));
    const __m256i ge80 = _mm256_cmpgt_epi32(u, _mm256_set1_epi32(0x7F));
    const __m256i ge800 = _mm256_cmpgt_epi32(u, _mm256_set1_epi32(0x7FF));
    const __m256i word = _mm256_blendv_epi8(u, _mm256_blendv_epi8(two, three, ge800), ge80);
    const __m256i packed =
        _mm256_shuffle_epi8(word, shuffle_pair(SHUFFLES.pack_bytes[key0], SHUFFLES.pack_bytes[key1]));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + SHUFFLES.pack_length[key0]),
                     _mm256_extracti128_si256(packed, 1));
    return SHUFFLES.pack_length[key0] + SHUFFLES.pack_length[key1];
}

// Writes up to 64 bytes from the block's start.
__attribute__((target("avx2"))) size_t utf8_encode_blocks_avx2(const uint16_t *in, size_t n, unsigned char *out,
                                                               size_t room, size_t *produced) {
    size_t i = 0, o = 0;
    const __m256i zero = _mm256_setzero_si256();
    while (n - i >= 16 && room - o >= 64) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        const __m256i top = _mm256_and_si256(x, _mm256_set1_epi16(static_cast<short>(0xF800)));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi16(top, _mm256_set1_epi16(static_cast<short>(0xD800)))) != 0) break;
        const __m256i below80 =
            _mm256_cmpeq_epi16(_mm256_and_si256(x, _mm256_set1_epi16(static_cast<short>(0xFF80))), zero);
        const __m256i below800 = _mm256_cmpeq_epi16(top, zero);
        // Per 128-bit half: bits 0-7 below U+0080, bits 8-15 below U+0800 (inverted below).
        const uint32_t below = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(below80, below800)));
        if (below == 0xFFFFFFFF) {
            const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(x, x), 0x08);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + o), _mm256_castsi256_si128(bytes));
            i += 16;
            o += 16;
            continue;
        }
        const uint32_t m = ~below;
        o += utf8_words_avx2(_mm256_castsi256_si128(x), (m & 0x0F) | (m >> 4 & 0xF0), (m >> 4 & 0x0F) | (m >> 8 & 0xF0),
                             out + o);
        o += utf8_words_avx2(_mm256_extracti128_si256(x, 1), (m >> 16 & 0x0F) | (m >> 20 & 0xF0),
                             (m >> 20 & 0x0F) | (m >> 24 & 0xF0), out + o);
        i += 16;
    }
    *produced = o;
    return i;
}

#else
unicode_blocks blocks_in_use() { return unicode_blocks::none; }
size_t no_blocks(const void *, size_t, void *, size_t, size_t *produced) {
    *produced = 0;
    return 0;
}
size_t utf8_blocks(const unsigned char *in, size_t n, uint16_t *out, size_t room, size_t *produced) {
    return no_blocks(in, n, out, room, produced);
}
size_t utf8_encode_blocks(const uint16_t *in, size_t n, unsigned char *out, size_t room, size_t *produced) {
    return no_blocks(in, n, out, room, produced);
}
size_t utf8_blocks_avx2(const unsigned char *in, size_t n, uint16_t *out, size_t room, size_t *produced) {
    return no_blocks(in, n, out, room, produced);
}
size_t utf8_encode_blocks_avx2(const uint16_t *in, size_t n, unsigned char *out, size_t room, size_t *produced) {
    return no_blocks(in, n, out, room, produced);
}
#endif

// UTF-8 to UCS-2 while the characters are well-formed, of one to three bytes, and fit.
// Returns the bytes consumed; *produced units were written.
size_t utf8_run(const unsigned char *in, size_t n, uint16_t *out, size_t room, size_t *produced) {
    size_t i = 0, o = 0;
    const unicode_blocks blocks = blocks_in_use();
    for (;;) {
        const size_t ascii = ascii_run_to_units(in + i, std::min(n - i, room - o), out + o);
        i += ascii;
        o += ascii;
        size_t made = 0;
        if (blocks == unicode_blocks::avx2) {
            i += utf8_blocks_avx2(in + i, n - i, out + o, room - o, &made);
            o += made;
        }
        if (blocks != unicode_blocks::none) {
            i += utf8_blocks(in + i, n - i, out + o, room - o, &made);
            o += made;
        }
        // Four bytes ahead keep the loads of a three-byte character inside the input.
        size_t stretch = 0;
        for (; stretch < SCALAR_STRETCH && n - i >= 4 && o < room; ++stretch) {
            // Branches on the length: the loads of the next character wait for the length, and a
            // predicted branch lets them start early, where a branch-free length would not.
            const unsigned b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
            if (b0 < 0x80) {
                out[o++] = static_cast<uint16_t>(b0);
                i += 1;
            } else if ((b0 & 0xE0) == 0xC0 && b0 >= 0xC2 && (b1 & 0xC0) == 0x80) {
                out[o++] = static_cast<uint16_t>(((b0 & 0x1F) << 6) | (b1 & 0x3F));
                i += 2;
            } else if ((b0 & 0xF0) == 0xE0 && (b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
                const unsigned v = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
                if (v < 0x800 || (v & 0xF800) == 0xD800) break;  // overlong, or a surrogate
                out[o++] = static_cast<uint16_t>(v);
                i += 3;
            } else {
                break;  // four bytes, malformed: the per-character code decides
            }
        }
        if (stretch < SCALAR_STRETCH) break;
    }
    *produced = o;
    return i;
}

// UCS-2 to UTF-8 while no unit is a surrogate and the room holds four bytes more: each character
// is stored as four bytes, of which its length counts, so a character may write up to three bytes
// past its own end, never past the room.
size_t utf8_encode_run(const uint16_t *in, size_t n, unsigned char *out, size_t room, size_t *produced) {
    size_t i = 0, o = 0;
    const unicode_blocks blocks = blocks_in_use();
    for (;;) {
        const size_t ascii = ascii_run_to_bytes(in + i, std::min(n - i, room - o), out + o);
        i += ascii;
        o += ascii;
        size_t made = 0;
        if (blocks == unicode_blocks::avx2) {
            i += utf8_encode_blocks_avx2(in + i, n - i, out + o, room - o, &made);
            o += made;
        }
        if (blocks != unicode_blocks::none) {
            i += utf8_encode_blocks(in + i, n - i, out + o, room - o, &made);
            o += made;
        }
        size_t stretch = 0;
        for (; stretch < SCALAR_STRETCH && i < n && room - o >= 4; ++stretch) {
            const uint32_t u = in[i];
            if ((u & 0xF800) == 0xD800) break;
            // Branch-free on the length, which mixed text makes unpredictable: nothing waits for it
            // but the output position.
            const uint32_t two = (0xC0 | (u >> 6)) | ((0x80 | (u & 0x3F)) << 8);
            const uint32_t three = (0xE0 | (u >> 12)) | ((0x80 | ((u >> 6) & 0x3F)) << 8) | ((0x80 | (u & 0x3F)) << 16);
            const uint32_t one_mask = 0u - static_cast<uint32_t>(u < 0x80);
            const uint32_t three_mask = 0u - static_cast<uint32_t>(u >= 0x800);
            const uint32_t word = (u & one_mask) | (~one_mask & ((three & three_mask) | (two & ~three_mask)));
            const uint32_t length = 1 + static_cast<uint32_t>(u >= 0x80) + static_cast<uint32_t>(u >= 0x800);
            out[o] = static_cast<unsigned char>(word);
            out[o + 1] = static_cast<unsigned char>(word >> 8);
            out[o + 2] = static_cast<unsigned char>(word >> 16);
            o += length;
            ++i;
        }
        if (stretch < SCALAR_STRETCH) break;
    }
    *produced = o;
    return i;
}

// UTF-16 or UCS-2 bytes to units while no unit is a surrogate. Returns the units written (two
// bytes consumed each).
size_t utf16_run(const unsigned char *in, size_t n, uint16_t *out, size_t room, bool big) {
    const size_t units = std::min(n / 2, room);
    size_t k = 0;
#if defined(__SSE2__)
    const bool swap = big != MACHINE_BIG;
    for (; units - k >= 8; k += 8) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * k));
        if (swap) x = swapped_units(x);
        if (!no_surrogate(x)) break;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), x);
    }
#endif
    for (; k < units; ++k) {
        const uint16_t u = read_unit(in + 2 * k, big);
        if (is_surrogate(u)) break;
        out[k] = u;
    }
    return k;
}

// Units to UTF-16 or UCS-2 bytes while no unit is a surrogate. Returns the units consumed.
size_t utf16_encode_run(const uint16_t *in, size_t n, unsigned char *out, size_t room, bool big) {
    const size_t units = std::min(n, room / 2);
    size_t k = 0;
#if defined(__SSE2__)
    const bool swap = big != MACHINE_BIG;
    for (; units - k >= 8; k += 8) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + k));
        if (!no_surrogate(x)) break;
        if (swap) x = swapped_units(x);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * k), x);
    }
#endif
    for (; k < units; ++k) {
        if (is_surrogate(in[k])) break;
        write_unit(out + 2 * k, in[k], big);
    }
    return k;
}

}  // namespace

void limit_unicode_blocks(unicode_blocks most) {
#if DADEZE_CLI_X86_BLOCKS
    blocks_limit.store(most, std::memory_order_relaxed);
#else
    (void)most;
#endif
}

unicode_blocks unicode_blocks_in_use() { return blocks_in_use(); }

const std::vector<unicode_form_name> &unicode_form_names() {
    static const std::vector<unicode_form_name> names = {
        {"UTF-8", unicode_form::utf8},       {"UTF-16", unicode_form::utf16}, {"UTF-16LE", unicode_form::utf16le},
        {"UTF-16BE", unicode_form::utf16be}, {"UCS-2", unicode_form::ucs2},   {"UCS-2LE", unicode_form::ucs2le},
        {"UCS-2BE", unicode_form::ucs2be},
    };
    return names;
}

std::optional<unicode_form> find_unicode_form(std::string_view name) {
    const std::string folded = host::fold_code_set_name(name);
    for (const unicode_form_name &n : unicode_form_names()) {
        if (folded == host::fold_code_set_name(n.name)) return n.form;
    }
    return std::nullopt;
}

void reset_decoder(unicode_decoder *d) {
    d->at_start = true;
    d->big_endian = form_big_endian(d->form);
}

step_result decode_unicode(unicode_decoder *d, const unsigned char *in, size_t in_len, uint16_t *out, size_t out_room) {
    step_result r;
    size_t i = 0;
    auto stop = [&](step_status s) {
        r.consumed = i;
        r.status = s;
        return r;
    };
    if (d->form == unicode_form::utf16 && d->at_start) {
        if (in_len < 2) return stop(in_len == 0 ? step_status::ok : step_status::incomplete);
        if (in[0] == 0xFE && in[1] == 0xFF) {
            d->big_endian = true;
            i = 2;
        } else if (in[0] == 0xFF && in[1] == 0xFE) {
            d->big_endian = false;
            i = 2;
        }
        d->at_start = false;
    }
    d->at_start = false;
    while (i < in_len) {
        if (!d->runs) {
        } else if (d->form == unicode_form::utf8) {
            size_t made = 0;
            i += utf8_run(in + i, in_len - i, out + r.produced, out_room - r.produced, &made);
            r.produced += made;
        } else {
            const size_t made = utf16_run(in + i, in_len - i, out + r.produced, out_room - r.produced, d->big_endian);
            i += 2 * made;
            r.produced += made;
        }
        if (i == in_len) break;
        uint32_t cp = 0;
        size_t length = 0;
        if (d->form == unicode_form::utf8) {
            int n = utf8_char(in + i, in_len - i, &cp);
            if (n == 0) return stop(step_status::incomplete);
            if (n < 0) return stop(step_status::invalid);
            length = static_cast<size_t>(n);
        } else {
            if (in_len - i < 2) return stop(step_status::incomplete);
            cp = read_unit(in + i, d->big_endian);
            length = 2;
            const bool utf16 =
                d->form == unicode_form::utf16 || d->form == unicode_form::utf16le || d->form == unicode_form::utf16be;
            if (is_surrogate(cp)) {
                if (!utf16 || cp >= 0xDC00) return stop(step_status::invalid);
                if (in_len - i < 4) return stop(step_status::incomplete);
                const uint16_t low = read_unit(in + i + 2, d->big_endian);
                if (low < 0xDC00 || low > 0xDFFF) return stop(step_status::invalid);
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                length = 4;
            }
        }
        uint16_t unit = static_cast<uint16_t>(cp);
        const bool beyond = cp > 0xFFFF;
        if (beyond) {
            if (!d->substitute) {
                r.code_point = cp;
                return stop(step_status::unmappable);
            }
            unit = REPLACEMENT;
        }
        if (r.produced == out_room) return stop(step_status::output_full);
        if (beyond) ++r.substitutions;
        out[r.produced++] = unit;
        i += length;
    }
    return stop(step_status::ok);
}

void reset_encoder(unicode_encoder *e) { e->mark_pending = true; }

step_result encode_unicode(unicode_encoder *e, const uint16_t *in, size_t in_len, unsigned char *out, size_t out_room) {
    step_result r;
    const bool big = form_big_endian(e->form);
    size_t i = 0;
    for (; i < in_len; ++i) {
        if (!e->runs) {
        } else if (e->form == unicode_form::utf8) {
            size_t made = 0;
            i += utf8_encode_run(in + i, in_len - i, out + r.produced, out_room - r.produced, &made);
            r.produced += made;
        } else if (e->form != unicode_form::utf16 || !e->mark_pending) {
            const size_t done = utf16_encode_run(in + i, in_len - i, out + r.produced, out_room - r.produced, big);
            i += done;
            r.produced += 2 * done;
        }
        if (i == in_len) break;
        uint16_t u = in[i];
        bool substituted = false;
        if (is_surrogate(u)) {
            if (!e->substitute) {
                r.code_point = u;
                r.status = step_status::unmappable;
                break;
            }
            u = REPLACEMENT;
            substituted = true;
        }
        unsigned char bytes[5];
        size_t n = 0;
        if (e->form == unicode_form::utf8) {
            if (u < 0x80) {
                bytes[n++] = static_cast<unsigned char>(u);
            } else if (u < 0x800) {
                bytes[n++] = static_cast<unsigned char>(0xC0 | (u >> 6));
                bytes[n++] = static_cast<unsigned char>(0x80 | (u & 0x3F));
            } else {
                bytes[n++] = static_cast<unsigned char>(0xE0 | (u >> 12));
                bytes[n++] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
                bytes[n++] = static_cast<unsigned char>(0x80 | (u & 0x3F));
            }
        } else {
            const bool mark = e->form == unicode_form::utf16 && e->mark_pending;
            if (mark) {
                write_unit(bytes, 0xFEFF, big);
                n = 2;
            }
            write_unit(bytes + n, u, big);
            n += 2;
        }
        if (out_room - r.produced < n) {
            r.status = step_status::output_full;
            break;
        }
        for (size_t k = 0; k < n; ++k) out[r.produced++] = bytes[k];
        if (e->form == unicode_form::utf16) e->mark_pending = false;
        if (substituted) ++r.substitutions;
    }
    r.consumed = i;
    return r;
}

}  // namespace dadeze::cli

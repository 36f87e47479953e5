// libdadeze-gconv.so: a glibc gconv module that converts between glibc's internal UCS-4 and one
// dadeze table, through libdadeze.so's exported entries loaded by the host loader.
//
// Each table has its own module file name in the gconv-modules configuration (a symbolic link to
// this object, "<dir>/dadeze-tables/<NAME>.table.so", "%" and "/" of NAME escaped as %25 and
// %2F, written by `dadeze gconv-config`), because glibc upper-cases every code-set name it reads
// while table names keep their case: the file name, which glibc leaves alone and hands back in
// step->__modname, carries the exact table name, and libdadeze's own search finds the table.
//
// glibc calls gconv_init once per conversion step while any descriptor uses it, shares the step
// among all its descriptors and threads, and gives each descriptor only an mbstate_t of its own,
// with no call when the descriptor closes. So a step keeps a pool of dadeze converters, a call
// borrows one for its duration, and the one piece of per-descriptor state, whether a stateful
// table is in double-byte mode, lives in the mbstate_t and is carried into and out of the borrowed
// converter through the host layer's converter_probe (which reads and sets the mode through the
// module's own entries).
//
// A step keeps the table file it found first. libdadeze opens only by name, each open a new
// search along LOCPATH, and tells no host which file it opened; so every converter of a step is
// opened in gconv_init, at once, with the file the search gives checked before and after (the
// same path, the same device and inode; else the opens are done again), and a call never opens
// one: when all the step's converters are busy it waits for one to come back. A table placed
// later in an earlier LOCPATH element (or any change of the file the search finds) thus never
// reaches a step already set up, and nothing changes the environment to pin the file, which a
// process with other threads cannot do safely. The span of refused input that //IGNORE skips comes from converter_probe
// too, as in the tool and the Python extension. Nothing here throws into glibc, and nothing
// changes the environment.
#include <dlfcn.h>
#include <fcntl.h>
#include <gconv.h>
#include <unistd.h>

#include <sys/stat.h>

#if defined(__x86_64__)
#include <immintrin.h>
#define DADEZE_GCONV_X86_64 1
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/converter_probe.h"
#include "host/host_loader.h"
#include "host/module_paths.h"
#include "host/search_path.h"
#include "tables/table_format.h"

#define GCONV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using dadeze::host::loaded_module;

constexpr unsigned char SHIFT_OUT = 0x0E;
constexpr size_t CHUNK_UNITS = 1024;  // UCS-2 units converted per call of the module
constexpr int DOUBLE_BYTE_MODE = 1;   // in mbstate_t.__count

// ---- libdadeze.so, loaded once for the process ----

const loaded_module *dadeze_module() {
    static std::once_flag once;
    static loaded_module module;
    static bool loaded = false;
    try {
        std::call_once(once, [] {
            // The object may have been opened through a per-table link: look from its real place.
            const std::string real = dadeze::host::object_path_of(reinterpret_cast<void *>(&dadeze_module));
            if (real.empty()) return;
            std::string error;
            loaded = dadeze::host::load_first_candidate(
                dadeze::host::module_library_candidates_for_object(real, DADEZE_GCONV_LIB_REL), &module, &error);
        });
    } catch (...) {
        return nullptr;
    }
    return loaded ? &module : nullptr;
}

// ---- UCS-4 values and UCS-2 units ----
//
// Every value goes through these between glibc's buffers and the module's units: SSE2 blocks
// (baseline on x86-64), AVX2 blocks where the processor has it (chosen once per step), and the
// per-value rule for the rest and for any block that holds a value UCS-2 cannot carry.

// The units of the first `count` UCS-4 values at `in` (any alignment), up to the first value
// beyond U+FFFF or in the surrogate range; returns the units written.
using pack_function = size_t (*)(const unsigned char *in, size_t count, uint16_t *units);
// The `count` units as UCS-4 values at `out` (any alignment).
using widen_function = void (*)(const uint16_t *units, size_t count, unsigned char *out);

constexpr bool fits_ucs2(uint32_t c) { return c <= 0xFFFF && (c < 0xD800 || c > 0xDFFF); }

size_t pack_from(const unsigned char *in, size_t done, size_t count, uint16_t *units) {
    for (; done < count; ++done) {
        uint32_t c;
        std::memcpy(&c, in + 4 * done, 4);
        if (!fits_ucs2(c)) break;
        units[done] = static_cast<uint16_t>(c);
    }
    return done;
}

void widen_from(const uint16_t *units, size_t done, size_t count, unsigned char *out) {
    for (; done < count; ++done) {
        const uint32_t wide = units[done];
        std::memcpy(out + 4 * done, &wide, 4);
    }
}

#if DADEZE_GCONV_X86_64
// Lanes beyond U+FFFF keep bits above 15; surrogates equal D800 once their low 11 bits are gone.
inline __m128i sse2_outside_ucs2(__m128i v) {
    const __m128i surrogate = _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(-0x800)), _mm_set1_epi32(0xD800));
    return _mm_or_si128(_mm_srli_epi32(v, 16), surrogate);
}

size_t pack_sse2(const unsigned char *in, size_t count, uint16_t *units) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 4 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 4 * i + 16));
        const __m128i outside = _mm_or_si128(sse2_outside_ucs2(a), sse2_outside_ucs2(b));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(outside, _mm_setzero_si128())) != 0xFFFF) break;
        // Sign-extended low halves pack exactly under signed saturation.
        const __m128i low_a = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
        const __m128i low_b = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(units + i), _mm_packs_epi32(low_a, low_b));
    }
    return pack_from(in, i, count, units);
}

void widen_sse2(const uint16_t *units, size_t count, unsigned char *out) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i *>(units + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4 * i), _mm_unpacklo_epi16(u, _mm_setzero_si128()));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4 * i + 16), _mm_unpackhi_epi16(u, _mm_setzero_si128()));
    }
    widen_from(units, i, count, out);
}

__attribute__((target("avx2"))) inline __m256i avx2_outside_ucs2(__m256i v) {
    const __m256i surrogate =
        _mm256_cmpeq_epi32(_mm256_and_si256(v, _mm256_set1_epi32(-0x800)), _mm256_set1_epi32(0xD800));
    return _mm256_or_si256(_mm256_srli_epi32(v, 16), surrogate);
}

__attribute__((target("avx2"))) size_t pack_avx2(const unsigned char *in, size_t count, uint16_t *units) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 4 * i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 4 * i + 32));
        const __m256i outside = _mm256_or_si256(avx2_outside_ucs2(a), avx2_outside_ucs2(b));
        if (!_mm256_testz_si256(outside, outside)) break;
        // The pack works within 128-bit lanes: a0-3 b0-3 a4-7 b4-7, put in order by the permute.
        const __m256i packed = _mm256_packus_epi32(a, b);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(units + i), _mm256_permute4x64_epi64(packed, 0xD8));
    }
    return i + pack_sse2(in + 4 * i, count - i, units + i);
}

__attribute__((target("avx2"))) void widen_avx2(const uint16_t *units, size_t count, unsigned char *out) {
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(units + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(units + i + 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * i), _mm256_cvtepu16_epi32(low));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * i + 32), _mm256_cvtepu16_epi32(high));
    }
    widen_sse2(units + i, count - i, out + 4 * i);
}

bool has_avx2() { return __builtin_cpu_supports("avx2"); }
pack_function chosen_pack() { return has_avx2() ? pack_avx2 : pack_sse2; }
widen_function chosen_widen() { return has_avx2() ? widen_avx2 : widen_sse2; }
#else
size_t pack_plain(const unsigned char *in, size_t count, uint16_t *units) { return pack_from(in, 0, count, units); }
void widen_plain(const uint16_t *units, size_t count, unsigned char *out) { widen_from(units, 0, count, out); }
pack_function chosen_pack() { return pack_plain; }
widen_function chosen_widen() { return widen_plain; }
#endif

// ---- one step: a table in one direction ----

struct step_table {
    std::string name;          // the exact table name
    bool to_internal = false;  // table bytes to UCS-4; otherwise UCS-4 to table bytes
    bool stateful = false;
    unsigned table_type = 0;  // TABLE_SBCS ... TABLE_SOSI, for the span of refused input
    bool has_primer = false;  // from UCS-4 on a stateful table: a character that enters double-byte mode
    uint16_t primer = 0;
    const loaded_module *module = nullptr;
    pack_function pack = nullptr;  // set at gconv_init, read-only after
    widen_function widen = nullptr;
    std::string path;  // the table file, as the search found it at gconv_init
    // The converters, all opened at gconv_init on that file; a pool holds those not borrowed and
    // never grows beyond what was opened (its room is reserved, so giving back cannot fail).
    std::mutex lock;
    std::condition_variable strict_back, lenient_back;
    std::vector<converter_handle *> strict;   // sub=no: every unconvertible character stops
    std::vector<converter_handle *> lenient;  // sub=to-ucs: gives the span of refused input
    size_t lenient_opened = 0;
    std::atomic<__gconv_fct> next_function{nullptr};
    // Counted at the end of every call, read by gconv_end: makes each call's reads of this record
    // happen before its deletion for thread checkers, which cannot see glibc's own lock.
    std::atomic<unsigned long> finished_calls{0};
};

converter_handle *open_handle(const step_table &t, bool lenient) {
    const std::string name = t.name + (lenient ? "@sub=to-ucs" : "@sub=no");
    int error_number = 0;
    return dadeze::host::open_converter(*t.module, name.c_str(), t.to_internal ? t.name.c_str() : nullptr,
                                        &error_number);
}

// A converter of the step in its initial state, waiting while all are borrowed; nullptr only for
// a lenient one of a step that has none. A call holds at most one strict converter and, while it
// does, at most one lenient one, and a holder of a lenient one waits for nothing: no deadlock.
converter_handle *borrow(step_table &t, bool lenient) {
    std::unique_lock<std::mutex> guard(t.lock);
    std::vector<converter_handle *> &pool = lenient ? t.lenient : t.strict;
    if (lenient && t.lenient_opened == 0) return nullptr;
    (lenient ? t.lenient_back : t.strict_back).wait(guard, [&] { return !pool.empty(); });
    converter_handle *h = pool.back();
    pool.pop_back();
    return h;
}

// Takes back a converter in its initial state (the pool's room is reserved for it).
void give_back(step_table &t, converter_handle *h, bool lenient) {
    {
        std::lock_guard<std::mutex> guard(t.lock);
        (lenient ? t.lenient : t.strict).push_back(h);
    }
    (lenient ? t.lenient_back : t.strict_back).notify_one();
}

// ---- the double-byte mode of a stateful table ----

// To UCS, SO is taken without output only by a stateful table (in its initial single-byte mode).
// Leaves the converter in its initial state.
bool takes_shift_out_silently(converter_handle *h) {
    const unsigned char *in = &SHIFT_OUT;
    size_t in_left = 1;
    uint16_t unit = 0;
    uint16_t *out = &unit;
    size_t out_left = 1;
    int substitutions = 0;
    const int rc = h->uconv_to_ucs(h, &in, &in_left, &out, &out_left, &substitutions);
    dadeze::host::set_to_ucs_shift_mode(h, 0);
    return rc == 0 && in_left == 0 && out_left == 1;
}

// Closes the from-UCS state into `out`; returns the bytes written (the SI), or -1 without room.
long close_from_ucs(converter_handle *h, unsigned char *out, size_t room) {
    unsigned char *o = out;
    size_t left = room;
    int substitutions = 0;
    if (h->uconv_from_ucs(h, nullptr, nullptr, &o, &left, &substitutions) != 0) return -1;
    return static_cast<long>(room - left);
}

// Puts a converter fresh from the pool into the descriptor's mode.
void enter_mode(const step_table &t, converter_handle *h, bool double_byte) {
    if (!t.stateful || !double_byte) return;
    if (t.to_internal) {
        dadeze::host::set_to_ucs_shift_mode(h, 1);
        return;
    }
    if (!t.has_primer) return;
    const uint16_t *in = &t.primer;
    size_t in_left = 1;
    unsigned char scratch[64];
    unsigned char *out = scratch;
    size_t out_left = sizeof scratch;
    int substitutions = 0;
    h->uconv_from_ucs(h, &in, &in_left, &out, &out_left, &substitutions);
}

// Reads the converter's mode and returns it to the initial state for the pool.
bool leave_mode(const step_table &t, converter_handle *h) {
    if (!t.stateful) return false;
    if (t.to_internal) {
        const bool was_double = dadeze::host::to_ucs_shift_mode(h) != 0;
        dadeze::host::set_to_ucs_shift_mode(h, 0);
        return was_double;
    }
    unsigned char scratch[8];
    return close_from_ucs(h, scratch, sizeof scratch) > 0;
}

bool descriptor_double_byte(const __gconv_step_data *data) { return (data->__statep->__count & DOUBLE_BYTE_MODE) != 0; }
void set_descriptor_double_byte(__gconv_step_data *data, bool on) {
    data->__statep->__count = on ? DOUBLE_BYTE_MODE : 0;
}

// ---- one run of the conversion loop, with glibc's loop results ----
//
// __GCONV_EMPTY_INPUT when all input was taken, __GCONV_FULL_OUTPUT when the next character does
// not fit (nothing of it written), __GCONV_ILLEGAL_INPUT at an unconvertible or invalid character,
// __GCONV_INCOMPLETE_INPUT at an incomplete one at the end. With errors ignored, each skipped
// character counts one irreversible conversion and the run keeps __GCONV_ILLEGAL_INPUT as its
// result unless it stops for another reason, as glibc's own loops do. Every stop leaves *inptrp
// at the character that stopped it.

// What the strict converter refused at `in` (in `mode`), told by a pooled lenient converter; each
// refusal is one byte when none opens.
dadeze::host::refused_input refused_input_at(step_table &t, int mode, const unsigned char *in, size_t available) {
    converter_handle *lenient = borrow(t, true);
    const dadeze::host::refused_input refused =
        dadeze::host::classify_refused_input(lenient, t.table_type, mode, in, available);
    if (lenient != nullptr) give_back(t, lenient, true);  // converter_probe leaves it in its initial state
    return refused;
}

int run_to_internal(step_table &t, converter_handle *h, const unsigned char **inptrp, const unsigned char *inend,
                    unsigned char **outptrp, const unsigned char *outend, size_t *irreversible, bool ignore) {
    int result = __GCONV_EMPTY_INPUT;
    const unsigned char *in = *inptrp;
    unsigned char *out = *outptrp;
    uint16_t units[CHUNK_UNITS];
    while (in != inend) {
        const size_t room = static_cast<size_t>(outend - out) / 4;
        if (room == 0) {
            result = __GCONV_FULL_OUTPUT;
            break;
        }
        const unsigned char *p = in;
        size_t left = static_cast<size_t>(inend - in);
        uint16_t *u = units;
        size_t u_left = room < CHUNK_UNITS ? room : CHUNK_UNITS;
        const size_t offered = u_left;
        int substitutions = 0;
        const int rc = h->uconv_to_ucs(h, &p, &left, &u, &u_left, &substitutions);
        const size_t produced = offered - u_left;
        t.widen(units, produced, out);
        out += 4 * produced;
        const bool moved = p != in || produced > 0;
        in = p;
        if (rc == 0 || (rc == E2BIG && moved)) continue;
        // glibc's loops test the room before each character, invalid ones included.
        if (rc == E2BIG || static_cast<size_t>(outend - out) < 4) {
            result = __GCONV_FULL_OUTPUT;
            break;
        }
        if (rc == EINVAL) {
            result = __GCONV_INCOMPLETE_INPUT;
            break;
        }
        result = __GCONV_ILLEGAL_INPUT;
        if (!ignore) break;
        // The converter stopped before the refused input, in the mode that reads it. The span
        // skipped is the one the tool and the Python extension skip: a character ends before a
        // byte that cannot continue it, a redundant SO or SI is one byte.
        const int mode = t.stateful ? dadeze::host::to_ucs_shift_mode(h) : 0;
        const dadeze::host::refused_input refused = refused_input_at(t, mode, in, static_cast<size_t>(inend - in));
        if (refused.kind == dadeze::host::refusal::incomplete) {
            result = __GCONV_INCOMPLETE_INPUT;
            break;
        }
        in += refused.length;
        ++*irreversible;
    }
    *inptrp = in;
    *outptrp = out;
    return result;
}

int run_from_internal(const step_table &t, converter_handle *h, const unsigned char **inptrp,
                      const unsigned char *inend, unsigned char **outptrp, const unsigned char *outend,
                      size_t *irreversible, bool ignore) {
    int result = __GCONV_EMPTY_INPUT;
    const unsigned char *in = *inptrp;
    unsigned char *out = *outptrp;
    uint16_t units[CHUNK_UNITS];
    while (in != inend) {
        if (inend - in < 4) {
            result = __GCONV_INCOMPLETE_INPUT;
            break;
        }
        if (out >= outend) {
            result = __GCONV_FULL_OUTPUT;
            break;
        }
        // The characters UCS-2 can hold, up to the first one it cannot.
        const size_t whole = static_cast<size_t>(inend - in) / 4;
        const size_t count = t.pack(in, whole < CHUNK_UNITS ? whole : CHUNK_UNITS, units);
        int rc = EILSEQ;
        if (count > 0) {
            const uint16_t *u = units;
            size_t u_left = count;
            size_t out_left = static_cast<size_t>(outend - out);
            unsigned char *o = out;
            int substitutions = 0;
            rc = h->uconv_from_ucs(h, &u, &u_left, &o, &out_left, &substitutions);
            in += 4 * (count - u_left);
            out = o;
            if (rc == 0) continue;
            // glibc's loops test the room before each character, unconvertible ones included.
            if (rc == E2BIG || out >= outend) {
                result = __GCONV_FULL_OUTPUT;
                break;
            }
        }
        result = __GCONV_ILLEGAL_INPUT;
        if (!ignore) break;
        in += 4;
        ++*irreversible;
    }
    *inptrp = in;
    *outptrp = out;
    return result;
}

// One run on a borrowed converter, carrying the descriptor's mode in and out.
int run_loop(step_table &t, __gconv_step_data *data, const unsigned char **inptrp, const unsigned char *inend,
             unsigned char **outptrp, const unsigned char *outend, size_t *irreversible) {
    converter_handle *h = borrow(t, false);
    if (h == nullptr) return __GCONV_ILLEGAL_DESCRIPTOR;
    enter_mode(t, h, descriptor_double_byte(data));
    const bool ignore = irreversible != nullptr && (data->__flags & __GCONV_IGNORE_ERRORS) != 0;
    size_t unused = 0;
    size_t *counter = irreversible != nullptr ? irreversible : &unused;
    const int result = t.to_internal ? run_to_internal(t, h, inptrp, inend, outptrp, outend, counter, ignore)
                                     : run_from_internal(t, h, inptrp, inend, outptrp, outend, counter, ignore);
    set_descriptor_double_byte(data, leave_mode(t, h));
    give_back(t, h, false);
    return result;
}

// The module file of a step: glibc names it in __modname when it read the configuration, and
// only in the object it loaded when it used its cache (gconv-modules.cache, the system's case);
// that object's name is its first member, as glibc's gconv_int.h requires of it.
const char *step_file_name(const __gconv_step *step) {
    if (step->__modname != nullptr) return step->__modname;
    if (step->__shlib_handle == nullptr) return nullptr;
    return *reinterpret_cast<const char *const *>(step->__shlib_handle);
}

// ---- the next step of a chain ----

// glibc keeps the function of a step loaded from a shared object in a mangled form; the plain
// address comes from that object itself, which glibc holds loaded while the step exists.
__gconv_fct next_step_function(step_table &t, const __gconv_step *next) {
    if (next->__shlib_handle == nullptr) return next->__fct;
    __gconv_fct known = t.next_function.load(std::memory_order_acquire);
    if (known != nullptr) return known;
    const char *file = step_file_name(next);
    if (file == nullptr) return nullptr;
    void *object = dlopen(file, RTLD_LAZY | RTLD_NOLOAD);
    if (object == nullptr) return nullptr;
    auto function = reinterpret_cast<__gconv_fct>(dlsym(object, "gconv"));
    dlclose(object);
    t.next_function.store(function, std::memory_order_release);
    return function;
}

// glibc publishes a step to the threads that use it under its own lock, which thread checkers
// cannot see; the step's table is stored and read with release and acquire, which they can.
void publish_step_table(__gconv_step *step, step_table *t) {
    std::atomic_ref<void *>(step->__data).store(t, std::memory_order_release);
}
step_table *published_step_table(__gconv_step *step) {
    return static_cast<step_table *>(std::atomic_ref<void *>(step->__data).load(std::memory_order_acquire));
}

// ---- the entry points' bodies ----
//
// iconv(3) knows only the conversion results and __GCONV_ILLEGAL_DESCRIPTOR (EBADF); any other
// status would trip glibc's own assertion, so a failure of this module (no converter opens, no
// memory) is reported as EBADF.

// "<dir>/dadeze-tables/<NAME>.table.so" gives NAME ("%25" and "%2F" in it give "%" and "/"), as
// `dadeze gconv-config` forms it; any other file name gives nothing, so that no name reaches a
// table but the one its file name spells.
std::string table_name_of(const char *modname) {
    static constexpr char SUFFIX[] = ".table.so";
    constexpr size_t suffix_length = sizeof SUFFIX - 1;
    if (modname == nullptr) return {};
    std::string base = modname;
    const size_t slash = base.rfind('/');
    if (slash != std::string::npos) base.erase(0, slash + 1);
    if (base.size() <= suffix_length || base.compare(base.size() - suffix_length, suffix_length, SUFFIX) != 0)
        return {};
    base.resize(base.size() - suffix_length);
    std::string name;
    for (size_t i = 0; i < base.size(); ++i) {
        if (base[i] != '%') {
            name.push_back(base[i]);
        } else if (base.compare(i, 3, "%25") == 0) {
            name.push_back('%');
            i += 2;
        } else if (base.compare(i, 3, "%2F") == 0) {
            name.push_back('/');
            i += 2;
        } else {
            return {};
        }
    }
    return name;
}

// The converters of one step: every one at most a few more than the threads that can run at once.
size_t pool_size() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<size_t>(cores == 0 ? 4 : cores, 2, 64);
}

struct file_identity {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const file_identity &) const = default;
};

// The file the module's search finds for the name now (the host layer runs the same search).
std::optional<file_identity> found_file(const std::string &name) {
    file_identity id;
    id.path = dadeze::host::locate_table(name);
    struct stat st {};
    if (id.path.empty() || ::stat(id.path.c_str(), &st) != 0) return std::nullopt;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    return id;
}

void close_all(step_table &t) {
    for (converter_handle *h : t.strict) dadeze::host::close_converter(*t.module, h);
    for (converter_handle *h : t.lenient) dadeze::host::close_converter(*t.module, h);
    t.strict.clear();
    t.lenient.clear();
    t.lenient_opened = 0;
}

// Opens the step's converters: `count` strict ones and, towards UCS, as many lenient ones. The
// probe already opened is the first strict one. false when one does not open.
bool open_pool(step_table &t, converter_handle *probe, size_t count) {
    t.strict.reserve(count);
    t.strict.push_back(probe);
    while (t.strict.size() < count) {
        converter_handle *h = open_handle(t, false);
        if (h == nullptr) return false;
        t.strict.push_back(h);
    }
    if (!t.to_internal) return true;
    t.lenient.reserve(count);
    while (t.lenient.size() < count) {
        converter_handle *h = open_handle(t, true);
        if (h == nullptr) return false;
        t.lenient.push_back(h);
        ++t.lenient_opened;
    }
    return true;
}

// The type in a table file's header. Only the header is read: the step's converters opened the
// same file (same device and inode) and the module checked it whole then; reading and checking it
// again cost as much as the rest of gconv_init (over 1 ms for EUC-JP). Anything but a regular
// file (one put in its place since) gives nothing, without blocking.
std::optional<unsigned> header_table_type(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    unsigned char header[dadeze::OFF_TABLE_TYPE + 2];
    size_t got = 0;
    while (regular && got < sizeof header) {
        const ssize_t n = ::read(fd, header + got, sizeof header - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got < sizeof header || dadeze::read_u16(header + dadeze::OFF_TABLE_MAGIC) != dadeze::TABLE_MAGIC ||
        dadeze::read_u16(header + dadeze::OFF_FORMAT_VERSION) != dadeze::FORMAT_VERSION)
        return std::nullopt;
    const unsigned type = dadeze::table_type(header);
    if (type < dadeze::TABLE_SBCS || type > dadeze::TABLE_SOSI) return std::nullopt;
    return type;
}

// Finds a UCS-2 character that this stateful table writes as SO and a pair.
bool find_primer(converter_handle *h, uint16_t *primer) {
    auto enters_double_byte = [&](uint16_t c) {
        const uint16_t *in = &c;
        size_t in_left = 1;
        unsigned char bytes[64];
        unsigned char *out = bytes;
        size_t out_left = sizeof bytes;
        int substitutions = 0;
        const int rc = h->uconv_from_ucs(h, &in, &in_left, &out, &out_left, &substitutions);
        unsigned char scratch[8];
        close_from_ucs(h, scratch, sizeof scratch);
        return rc == 0 && out - bytes >= 2 && bytes[0] == SHIFT_OUT;
    };
    // The ideographic space and common ideographs first; any other character after them.
    for (uint16_t c : {uint16_t{0x3000}, uint16_t{0x4E00}, uint16_t{0xFF01}, uint16_t{0x3042}}) {
        if (enters_double_byte(c)) {
            *primer = c;
            return true;
        }
    }
    for (uint32_t c = 0x80; c <= 0xFFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        if (enters_double_byte(static_cast<uint16_t>(c))) {
            *primer = static_cast<uint16_t>(c);
            return true;
        }
    }
    return false;
}

int init_step(__gconv_step *step) {
    const bool to_internal = step->__to_name != nullptr && std::strcmp(step->__to_name, "INTERNAL") == 0;
    const bool from_internal = step->__from_name != nullptr && std::strcmp(step->__from_name, "INTERNAL") == 0;
    if (to_internal == from_internal) return __GCONV_NOCONV;
    const loaded_module *module = dadeze_module();
    if (module == nullptr) return __GCONV_NOCONV;
    auto *t = new (std::nothrow) step_table;
    if (t == nullptr) return __GCONV_NOMEM;
    t->name = table_name_of(step_file_name(step));
    t->to_internal = to_internal;
    t->module = module;
    if (t->name.empty()) {
        delete t;
        return __GCONV_NOCONV;
    }

    // Every converter opens in the same search, whose file is the same before and after: the
    // same path, device and inode. Should the file change meanwhile, the opens are done again.
    const size_t count = pool_size();
    bool settled = false;
    for (int attempt = 0; attempt < 3 && !settled; ++attempt) {
        close_all(*t);
        const std::optional<file_identity> before = found_file(t->name);
        if (!before) break;
        // A converter towards UCS tells whether the table is stateful: SO is taken without output.
        int error_number = 0;
        converter_handle *probe =
            dadeze::host::open_converter(*module, (t->name + "@sub=no").c_str(), t->name.c_str(), &error_number);
        if (probe == nullptr) break;
        t->stateful = takes_shift_out_silently(probe);
        if (!to_internal) {
            dadeze::host::close_converter(*module, probe);
            probe = open_handle(*t, false);
            if (probe == nullptr) break;
        }
        const bool opened = open_pool(*t, probe, count);
        settled = opened && found_file(t->name) == before;
        if (!opened) break;
        if (settled) t->path = before->path;
    }
    if (!settled) {
        close_all(*t);
        delete t;
        return __GCONV_NOCONV;
    }
    // The table's type, for the span of refused input towards UCS, from the header of the file
    // the converters opened (and checked whole); where it cannot be read, a table that is not
    // stateful is taken as multi-byte, whose refused input the lenient converter measures
    // whatever its length.
    if (to_internal) {
        const std::optional<unsigned> type = header_table_type(t->path);
        t->table_type = type ? *type : t->stateful ? dadeze::TABLE_SOSI : dadeze::TABLE_MBCS;
    }
    t->pack = chosen_pack();
    t->widen = chosen_widen();
    if (!to_internal && t->stateful) t->has_primer = find_primer(t->strict.front(), &t->primer);

    publish_step_table(step, t);
    step->__stateful = t->stateful ? 1 : 0;
    // A character is at most 32 bytes in a table; the internal side is one UCS-4 value.
    if (to_internal) {
        step->__min_needed_from = 1;
        step->__max_needed_from = t->stateful ? 3 : 32;
        step->__min_needed_to = 4;
        step->__max_needed_to = 4;
    } else {
        step->__min_needed_from = 4;
        step->__max_needed_from = 4;
        step->__min_needed_to = 1;
        step->__max_needed_to = t->stateful ? 3 : 32;
    }
    return __GCONV_OK;
}

void end_step(__gconv_step *step) {
    step_table *t = published_step_table(step);
    if (t == nullptr) return;
    t->finished_calls.load(std::memory_order_acquire);
    std::vector<converter_handle *> handles;
    {
        // The last calls on other threads gave their converters back under this lock.
        std::lock_guard<std::mutex> guard(t->lock);
        handles.swap(t->strict);
        handles.insert(handles.end(), t->lenient.begin(), t->lenient.end());
        t->lenient.clear();
    }
    for (converter_handle *h : handles) dadeze::host::close_converter(*t->module, h);
    publish_step_table(step, nullptr);
    delete t;
}

// A flush call: do_flush 1 closes the shift state into the output (SI), 2 only resets it.
int flush_step(step_table &t, __gconv_step *step, __gconv_step_data *data, size_t *irreversible, int do_flush,
               int consume_incomplete) {
    int status = __GCONV_OK;
    if (do_flush == 1 && t.stateful && descriptor_double_byte(data) && !t.to_internal) {
        converter_handle *h = borrow(t, false);
        if (h == nullptr) return __GCONV_ILLEGAL_DESCRIPTOR;
        enter_mode(t, h, true);
        const long written = close_from_ucs(h, data->__outbuf, static_cast<size_t>(data->__outbufend - data->__outbuf));
        if (written < 0) {
            leave_mode(t, h);
            status = __GCONV_FULL_OUTPUT;
        } else {
            data->__outbuf += written;
            set_descriptor_double_byte(data, false);
        }
        give_back(t, h, false);
        if (status != __GCONV_OK) return status;
    }
    std::memset(data->__statep, 0, sizeof *data->__statep);
    if ((data->__flags & __GCONV_IS_LAST) != 0) return status;
    __gconv_fct next = next_step_function(t, step + 1);
    if (next == nullptr) return __GCONV_ILLEGAL_DESCRIPTOR;
    return next(step + 1, data + 1, nullptr, nullptr, nullptr, irreversible, do_flush, consume_incomplete);
}

// A conversion call, shaped as glibc's own modules' driver: convert as much as the output takes;
// when another step follows, hand it the output and go on while it takes everything; when it
// stops early, convert again from the same start and state up to what it took.
int convert_step(step_table &t, __gconv_step *step, __gconv_step_data *data, const unsigned char **inptrp,
                 const unsigned char *inend, unsigned char **outbufstart, size_t *irreversible,
                 int consume_incomplete) {
    const bool last = (data->__flags & __GCONV_IS_LAST) != 0;
    __gconv_fct next = nullptr;
    if (!last) {
        next = next_step_function(t, step + 1);
        if (next == nullptr) return __GCONV_ILLEGAL_DESCRIPTOR;
    }
    unsigned char *outbuf = outbufstart != nullptr ? *outbufstart : data->__outbuf;
    const unsigned char *outend = data->__outbufend;
    size_t lirreversible = 0;
    size_t *lirreversiblep = irreversible != nullptr ? &lirreversible : nullptr;
    int status;
    while (true) {
        const unsigned char *instart = *inptrp;
        unsigned char *outstart = outbuf;
        const __mbstate_t saved_state = *data->__statep;
        status = run_loop(t, data, inptrp, inend, &outbuf, outend, lirreversiblep);
        if (outbufstart != nullptr) {
            *outbufstart = outbuf;
            return status;
        }
        ++data->__invocation_counter;
        if (last) {
            data->__outbuf = outbuf;
            *irreversible += lirreversible;
            break;
        }
        if (outbuf > outstart) {
            const unsigned char *outerr = data->__outbuf;
            const int result = next(step + 1, data + 1, &outerr, outbuf, nullptr, irreversible, 0, consume_incomplete);
            if (result != __GCONV_EMPTY_INPUT) {
                if (outerr != outbuf) {
                    // Convert again up to what the next step took, from the same input and mode.
                    *inptrp = instart;
                    outbuf = outstart;
                    *data->__statep = saved_state;
                    run_loop(t, data, inptrp, inend, &outbuf, outerr, lirreversiblep);
                    if (outbuf == outstart) --data->__invocation_counter;
                }
                status = result;
            } else if (status == __GCONV_FULL_OUTPUT) {
                status = __GCONV_OK;
                outbuf = data->__outbuf;
            }
        }
        if (status != __GCONV_OK) break;
        outbuf = data->__outbuf;
    }
    return status;
}

}  // namespace

GCONV_EXPORT int gconv_init(__gconv_step *step) noexcept {
    try {
        return init_step(step);
    } catch (...) {
        return __GCONV_NOMEM;
    }
}

GCONV_EXPORT void gconv_end(__gconv_step *step) noexcept {
    try {
        end_step(step);
    } catch (...) {}
}

GCONV_EXPORT int gconv(__gconv_step *step, __gconv_step_data *data, const unsigned char **inptrp,
                       const unsigned char *inend, unsigned char **outbufstart, size_t *irreversible, int do_flush,
                       int consume_incomplete) noexcept {
    try {
        step_table *t = published_step_table(step);
        if (t == nullptr) return __GCONV_ILLEGAL_DESCRIPTOR;
        const int status =
            do_flush != 0 ? flush_step(*t, step, data, irreversible, do_flush, consume_incomplete)
                          : convert_step(*t, step, data, inptrp, inend, outbufstart, irreversible, consume_incomplete);
        t->finished_calls.fetch_add(1, std::memory_order_acq_rel);
        return status;
    } catch (...) {
        return __GCONV_ILLEGAL_DESCRIPTOR;
    }
}

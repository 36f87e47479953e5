// dadeze.node: the Node.js package's addon. Like the Python extension it loads libdadeze.so
// through the host loader, drives it through the counting entries, resolves names through the
// host layer's name index and recovers from refused input through converter_probe, so that a
// Node program converts exactly as `dadeze convert -s` does.
//
// Decoding: a converter without substitution runs until it stops; what it refused is classified
// by the host probe: a refused character or a byte that starts no character becomes the
// replacement (U+FFFD by default), a redundant SO or SI is dropped, an incomplete character is
// kept for the next write and replaced only at the end. Encoding: the table's own substitution
// (a converter opened with sub=from-ucs) or a caller's byte; characters beyond U+FFFF become a
// unit the table cannot convert, so they are substituted or refused at their own position.
#define NAPI_VERSION 8
#include <node_api.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <dlfcn.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <sys/mman.h>

#include "common/table_type_names.h"
#include "dadeze/dadeze.h"
#include "host/converter_probe.h"
#include "host/host_loader.h"
#include "host/module_paths.h"
#include "host/name_index.h"
#include "host/search_path.h"
#include "host/table_listing.h"
#include "tables/table_format.h"
#include "tables/table_store.h"

// Where libdadeze.so.1 lies, seen from the directory of this addon (or an absolute path).
#ifndef DADEZE_NODE_LIBRARY_DIR
#define DADEZE_NODE_LIBRARY_DIR "."
#endif
// The build tree's table directory when the addon is built by CMake, for messages.
#ifndef DADEZE_NODE_BUILD_TABLES
#define DADEZE_NODE_BUILD_TABLES ""
#endif

namespace host = dadeze::host;
using dadeze::TABLE_DBCS;
using dadeze::TABLE_SBCS;
using dadeze::TABLE_SOSI;

namespace {

constexpr unsigned char SHIFT_OUT = 0x0E;
constexpr uint16_t REPLACEMENT_CHARACTER = 0xFFFD;
// Scratch kept between calls up to this size (a 16 MiB call reuses its buffers instead of
// faulting fresh pages in); larger buffers are given back after the call.
constexpr size_t KEPT_SCRATCH = size_t{64} << 20;

// ---- the module, once per process ----

host::loaded_module the_module;
std::string module_error;
std::once_flag module_once;

std::string addon_path() { return host::object_path_of(&the_module); }

bool module_ready() {
    std::call_once(module_once, [] {
        std::string error;
        if (!host::load_first_candidate(
                host::module_library_candidates_for_object(addon_path(), DADEZE_NODE_LIBRARY_DIR), &the_module, &error))
            module_error = "dadeze: " + error;
    });
    return module_error.empty();
}

std::mutex type_mutex;
std::map<std::string, unsigned> table_types;  // by table path: the module keeps its tables too

std::optional<unsigned> table_type_of(const std::string &path, std::string *reason) {
    std::lock_guard<std::mutex> lock(type_mutex);
    auto known = table_types.find(path);
    if (known != table_types.end()) return known->second;
    std::optional<unsigned> type = host::table_file_type(path, reason);
    if (type) table_types[path] = *type;
    return type;
}

// ---- growable buffers without zero-filling ----

// Blocks from this size on are mapped on their own. A long decoded text becomes a string over its
// block, and V8 gives the block back (at a collection) when the string dies: a few such blocks
// are kept for the next long call, already faulted in (writing 32 MB into fresh pages costs more
// than decoding them).
constexpr size_t MAPPED_BLOCK = size_t{1} << 20;
constexpr size_t MAPPED_GRAIN = size_t{64} << 10;
constexpr size_t POOLED_BLOCKS = 2;
constexpr size_t POOLED_BYTES = size_t{72} << 20;

size_t mapped_size(size_t bytes) { return (bytes + MAPPED_GRAIN - 1) & ~(MAPPED_GRAIN - 1); }

struct block_pool {
    std::mutex mutex;
    void *blocks[POOLED_BLOCKS] = {};
    size_t sizes[POOLED_BLOCKS] = {};
};
block_pool &the_pool() {
    static block_pool *pool = new block_pool;  // never destroyed: finalizers may run at exit
    return *pool;
}

// A block of at least `bytes` (a multiple of MAPPED_GRAIN); *size is what it holds.
void *map_block(size_t bytes, size_t *size) {
    {
        block_pool &pool = the_pool();
        std::lock_guard<std::mutex> lock(pool.mutex);
        size_t best = POOLED_BLOCKS;
        for (size_t i = 0; i < POOLED_BLOCKS; ++i)
            if (pool.blocks[i] != nullptr && pool.sizes[i] >= bytes && pool.sizes[i] / 2 <= bytes &&
                (best == POOLED_BLOCKS || pool.sizes[i] < pool.sizes[best]))
                best = i;
        if (best < POOLED_BLOCKS) {
            void *block = pool.blocks[best];
            *size = pool.sizes[best];
            pool.blocks[best] = nullptr;
            return block;
        }
    }
    *size = bytes;
    void *block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void unmap_block(void *block, size_t bytes) {
    if (block == nullptr) return;
    {
        block_pool &pool = the_pool();
        std::lock_guard<std::mutex> lock(pool.mutex);
        size_t kept = bytes;
        size_t free_slot = POOLED_BLOCKS;
        for (size_t i = 0; i < POOLED_BLOCKS; ++i) {
            if (pool.blocks[i] != nullptr) kept += pool.sizes[i];
            else free_slot = i;
        }
        if (free_slot < POOLED_BLOCKS && kept <= POOLED_BYTES) {
            pool.blocks[free_slot] = block;
            pool.sizes[free_slot] = bytes;
            return;
        }
    }
    munmap(block, bytes);
}

// A block being handed over, and how to free it: mapped is its mapped size, 0 from malloc.
struct block_origin {
    void *data = nullptr;
    size_t mapped = 0;
};

void free_block(void *data, size_t mapped) {
    if (mapped != 0) {
        unmap_block(data, mapped);
    } else {
        std::free(data);
    }
}

// The finalizer of a Buffer over a malloc block.
void finalize_block(napi_env, void *data, void *) { std::free(data); }

// The finalizer of a string over a mapped block (the hint is its size). V8 was told of the block
// (napi_adjust_external_memory), as it does not count the storage of external strings: without
// it a loop of long decodes grows by gigabytes before a collection.
void finalize_counted_block(napi_env env, void *data, void *hint) {
    const size_t mapped = reinterpret_cast<size_t>(hint);
    int64_t ignored = 0;
    if (env != nullptr) napi_adjust_external_memory(env, -static_cast<int64_t>(mapped), &ignored);
    free_block(data, mapped);
}

template <typename T> struct raw_buffer {
    T *data = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    size_t mapped = 0;      // the mapped size of data, 0 when it is from malloc
    bool borrowed = false;  // data is a Buffer's, written in place until it is too short

    raw_buffer() = default;
    raw_buffer(const raw_buffer &) = delete;
    raw_buffer &operator=(const raw_buffer &) = delete;
    ~raw_buffer() {
        if (!borrowed) free_block(data, mapped);
    }

    bool reserve(size_t more) {
        if (capacity - used >= more) return true;
        const size_t want = std::max(capacity + capacity / 2, used + more);
        if (borrowed) {
            // Leaves the Buffer for a block of its own, with what was written so far.
            T *borrowed_data = data;
            data = nullptr;
            capacity = 0;
            borrowed = false;
            const size_t kept = used;
            used = 0;
            if (!reserve(want)) return false;
            if (kept > 0) std::memcpy(data, borrowed_data, kept * sizeof(T));
            used = kept;
            return true;
        }
        if (want > (SIZE_MAX - MAPPED_GRAIN) / sizeof(T)) return false;
        const size_t bytes = std::max<size_t>(want, 1) * sizeof(T);
        if (bytes >= MAPPED_BLOCK) {
            size_t size = mapped_size(bytes);
            void *block = nullptr;
            if (mapped != 0) {
                block = mremap(data, mapped, size, MREMAP_MAYMOVE);
                if (block == MAP_FAILED) return false;
            } else {
                size_t got = 0;
                block = map_block(size, &got);
                if (block == nullptr) return false;
                if (used > 0) std::memcpy(block, data, used * sizeof(T));
                std::free(data);
                size = got;
            }
            data = static_cast<T *>(block);
            mapped = size;
            capacity = size / sizeof(T);
            return true;
        }
        T *grown = static_cast<T *>(std::realloc(data, bytes));
        if (grown == nullptr) return false;
        data = grown;
        capacity = want;
        return true;
    }
    T *end() { return data + used; }
    size_t room() const { return capacity - used; }
    bool append(const T *items, size_t n) {
        if (!reserve(n)) return false;
        if (n > 0) std::memcpy(data + used, items, n * sizeof(T));
        used += n;
        return true;
    }
    // Gives the block away (for an external Buffer or string); the buffer is empty afterwards.
    block_origin release() {
        const block_origin block{data, mapped};
        data = nullptr;
        used = capacity = mapped = 0;
        return block;
    }
    void trim_scratch() {
        used = 0;
        if (capacity * sizeof(T) > KEPT_SCRATCH) {
            free_block(data, mapped);
            data = nullptr;
            capacity = mapped = 0;
        }
    }
};

// ---- tables and converters ----

struct table_info {
    std::string name;       // the exact name opened: a table or an alias of one
    std::string table;      // the table file it opens, for messages
    std::string modifiers;  // the caller's, without any sub= item
    unsigned type = 0;
    uint16_t placeholder = 0xFFFF;  // a unit the table cannot convert: stands for characters beyond U+FFFF

    std::string open_name(const char *sub) const {
        return name + "@" + modifiers + (modifiers.empty() ? "" : ",") + "sub=" + sub;
    }
};

converter_handle *open_handle(const table_info &t, const char *sub, bool to_ucs, int *error_number) {
    const std::string name = t.open_name(sub);
    return host::open_converter(the_module, name.c_str(), to_ucs ? t.name.c_str() : nullptr, error_number);
}

void close_handle(converter_handle **h) {
    if (*h != nullptr) host::close_converter(the_module, *h);
    *h = nullptr;
}

size_t bytes_per_unit(unsigned type) {
    switch (type) {
    case TABLE_SBCS: return 1;
    case TABLE_DBCS: return 2;
    default: return 3;  // a stateful pair with its SO; multi-byte grows when a longer one comes
    }
}

// What a conversion refused, for the caller's error.
struct refusal_report {
    bool failed = false;
    int system_error = 0;  // a failure of the module itself (ENOMEM, EBADF), not of the input
    host::refusal kind = host::refusal::character;
    uint64_t offset = 0;  // in bytes (decoding) or UTF-16 units (encoding), from the stream's start
    std::vector<unsigned char> bytes;
    uint32_t code_point = 0;
};

// ---- decoding ----

struct decoder {
    std::shared_ptr<const table_info> t;
    bool fatal = false;
    std::vector<uint16_t> replacement{REPLACEMENT_CHARACTER};
    converter_handle *h = nullptr;       // no substitution: it stops at what it refuses
    converter_handle *probe = nullptr;   // sub=to-ucs, for converter_probe's spans
    std::vector<unsigned char> pending;  // an incomplete character kept for the next write
    uint64_t base = 0;                   // stream offset of pending[0] (or of the next input)
    bool busy = false;                   // an asynchronous write holds it

    decoder() = default;
    decoder(const decoder &) = delete;
    decoder &operator=(const decoder &) = delete;
    ~decoder() {
        close_handle(&h);
        close_handle(&probe);
    }

    void reset() {
        if (h != nullptr) host::set_to_ucs_shift_mode(h, 0);
        pending.clear();
        base = 0;
    }
};

// Converts pending + data into out. false with *r filled on a refusal under fatal, or on a
// failure of the module; the decoder is then back in its initial state.
bool run_decode(decoder *d, const unsigned char *data, size_t data_length, bool final, raw_buffer<uint16_t> *out,
                refusal_report *r) {
    if (d->h == nullptr) {
        int error_number = 0;
        d->h = open_handle(*d->t, "no", true, &error_number);
        if (d->h == nullptr) {
            r->failed = true;
            r->system_error = error_number ? error_number : EINVAL;
            return false;
        }
    }
    std::vector<unsigned char> joined;
    const unsigned char *src = data;
    size_t length = data_length;
    if (!d->pending.empty()) {
        joined.swap(d->pending);
        joined.insert(joined.end(), data, data + data_length);
        src = joined.data();
        length = joined.size();
    }
    d->pending.clear();
    // A character takes at least one byte; replacements may be longer than the bytes they replace.
    if (!out->reserve(length + 1)) {
        r->failed = true;
        r->system_error = ENOMEM;
        return false;
    }
    converter_handle *h = d->h;
    size_t pos = 0;
    while (pos < length) {
        const unsigned char *p = src + pos;
        size_t left = length - pos;
        uint16_t *o = out->end();
        size_t room = out->room();
        const size_t room_before = room;
        int subs = 0;
        const int rc = h->uconv_to_ucs(h, &p, &left, &o, &room, &subs);
        out->used += room_before - room;
        pos = static_cast<size_t>(p - src);
        if (rc == 0) break;
        if (rc == E2BIG) {
            if (!out->reserve(left + 16)) {
                r->failed = true;
                r->system_error = ENOMEM;
                d->reset();
                return false;
            }
            continue;
        }
        if (rc != EILSEQ && rc != EINVAL) {
            r->failed = true;
            r->system_error = rc;
            d->reset();
            return false;
        }
        host::refused_input refused{host::refusal::incomplete, length - pos};
        if (rc == EILSEQ) {
            if (d->probe == nullptr && d->t->type != TABLE_SBCS) {
                int ignored = 0;
                d->probe = open_handle(*d->t, "to-ucs", true, &ignored);  // without it every refusal is one byte
            }
            const int mode = d->t->type == TABLE_SOSI ? host::to_ucs_shift_mode(h) : 0;
            refused = host::classify_refused_input(d->probe, d->t->type, mode, src + pos, length - pos);
        }
        if (refused.kind == host::refusal::incomplete && !final) {
            d->pending.assign(src + pos, src + length);
            d->base += pos;
            return true;
        }
        const size_t span = refused.kind == host::refusal::incomplete ? length - pos : refused.length;
        if (d->fatal) {
            r->failed = true;
            r->kind = refused.kind;
            r->offset = d->base + pos;
            r->bytes.assign(src + pos, src + pos + std::min<size_t>(span, 32));
            d->reset();
            return false;
        }
        // A redundant SO or SI stands for no character: it is dropped.
        if (refused.kind != host::refusal::shift_byte && !out->append(d->replacement.data(), d->replacement.size())) {
            r->failed = true;
            r->system_error = ENOMEM;
            d->reset();
            return false;
        }
        if (!out->reserve(length - pos + 1)) {
            r->failed = true;
            r->system_error = ENOMEM;
            d->reset();
            return false;
        }
        pos += span;
    }
    d->base += length;
    if (final) {
        host::set_to_ucs_shift_mode(h, 0);
        d->base = 0;
    }
    return true;
}

// ---- encoding ----

enum class unmappable_mode { table, byte, fatal };

struct encoder {
    std::shared_ptr<const table_info> t;
    unmappable_mode mode = unmappable_mode::table;
    unsigned char byte = '?';
    converter_handle *plain = nullptr;  // no substitution: stops at what the table cannot convert
    converter_handle *subst = nullptr;  // sub=from-ucs: the table's own substitution
    bool subst_unusable = false;        // the table has no substitution bytes it can use
    uint16_t pending_high = 0;          // a high surrogate at the end of a write, for the next one
    uint64_t base = 0;                  // UTF-16 units of the stream before this write
    bool busy = false;
    raw_buffer<unsigned char> collected;  // asynchronous writes that collect their output
    std::vector<uint16_t> units;          // the units of a write, surrogate pairs folded

    encoder() = default;
    encoder(const encoder &) = delete;
    encoder &operator=(const encoder &) = delete;
    ~encoder() {
        close_handle(&plain);
        close_handle(&subst);
    }

    void reset() {
        for (converter_handle *h : {plain, subst})
            if (h != nullptr) host::set_from_ucs_shift_mode(h, 0, -1);
        pending_high = 0;
        base = 0;
    }
};

bool is_high(uint16_t u) { return (u & 0xFC00) == 0xD800; }
bool is_low(uint16_t u) { return (u & 0xFC00) == 0xDC00; }

bool any_surrogate(const uint16_t *units, size_t n) {
    size_t i = 0;
#ifdef __SSE2__
    const __m128i mask = _mm_set1_epi16(static_cast<short>(0xF800));
    const __m128i surrogate = _mm_set1_epi16(static_cast<short>(0xD800));
    for (; i + 32 <= n; i += 32) {
        __m128i hit = _mm_setzero_si128();
        for (size_t k = 0; k < 32; k += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(units + i + k));
            hit = _mm_or_si128(hit, _mm_cmpeq_epi16(_mm_and_si128(v, mask), surrogate));
        }
        if (_mm_movemask_epi8(hit) != 0) return true;
    }
#endif
    for (; i < n; ++i)
        if ((units[i] & 0xF800) == 0xD800) return true;
    return false;
}

// Writes the closing SI of h (if in double-byte mode) into out.
bool close_output_shift(converter_handle *h, unsigned type, raw_buffer<unsigned char> *out) {
    if (type == TABLE_SBCS) return true;  // no shift state
    if (!out->reserve(4)) return false;
    unsigned char *o = out->end();
    size_t room = out->room();
    int subs = 0;
    if (h->uconv_from_ucs(h, nullptr, nullptr, &o, &room, &subs) != 0) return false;
    out->used = static_cast<size_t>(o - out->data);
    return true;
}

// Converts the string's units (`text`, `count` UTF-16 units; may be the encoder's own scratch)
// into out. false with *r filled on a refusal under fatal, or a failure of the module.
bool run_encode(encoder *e, const uint16_t *text, size_t count, bool final, raw_buffer<unsigned char> *out,
                refusal_report *r) {
    const table_info &t = *e->t;
    auto fail = [&](int error_number) {
        r->failed = true;
        r->system_error = error_number;
        e->reset();
        return false;
    };
    converter_handle **want = &e->plain;
    if (e->mode == unmappable_mode::table && !e->subst_unusable) want = &e->subst;
    if (*want == nullptr) {
        int error_number = 0;
        *want = open_handle(t, want == &e->subst ? "from-ucs" : "no", false, &error_number);
        if (*want == nullptr && want == &e->subst) {
            e->subst_unusable = true;  // no usable substitution bytes: "?" as iconv-lite writes
            want = &e->plain;
            *want = open_handle(t, "no", false, &error_number);
        }
        if (*want == nullptr) return fail(error_number ? error_number : EINVAL);
    }
    converter_handle *h = *want;

    // The units handed to the module: a surrogate pair becomes the placeholder, so that it is
    // substituted or refused as one character at its own position. A high surrogate that ends a
    // write that is not the last waits for its low half.
    const uint16_t carried_unit = e->pending_high;
    const bool carried = carried_unit != 0;
    const size_t total = count + (carried ? 1 : 0);
    auto original = [&](size_t j) -> uint16_t { return carried ? (j == 0 ? carried_unit : text[j - 1]) : text[j]; };
    const uint16_t *units = text;
    size_t n = count;
    e->pending_high = 0;
    if (carried || any_surrogate(text, count)) {
        e->units.resize(total);
        size_t w = 0;
        for (size_t i = 0; i < total; ++i) {
            const uint16_t u = original(i);
            if (is_high(u) && i + 1 < total && is_low(original(i + 1))) {
                e->units[w++] = t.placeholder;
                ++i;
            } else if (is_high(u) && i + 1 == total && !final) {
                e->pending_high = u;
            } else {
                e->units[w++] = u;
            }
        }
        units = e->units.data();
        n = w;
    }
    // Where unit k of `units` stands in the original: its index there (pairs are two units).
    auto original_index = [&](size_t k) {
        if (units == text) return k;
        size_t i = 0;
        for (size_t unit = 0; unit < k && i < total; ++unit)
            i += is_high(original(i)) && i + 1 < total && is_low(original(i + 1)) ? 2 : 1;
        return i;
    };

    const size_t bound = bytes_per_unit(t.type);
    const uint16_t *p = units;
    size_t left = n;
    while (left > 0) {
        // A single-byte table writes one byte a unit: its output fits a Buffer of the text's length.
        if (!out->reserve(left * bound + (t.type == TABLE_SBCS ? 0 : 4))) return fail(ENOMEM);
        unsigned char *o = out->end();
        size_t room = out->room();
        const size_t room_before = room;
        int subs = 0;
        const int rc = h->uconv_from_ucs(h, &p, &left, &o, &room, &subs);
        out->used += room_before - room;
        if (rc == 0) break;
        if (rc == E2BIG) {
            if (!out->reserve(std::max<size_t>(left * 4, 64))) return fail(ENOMEM);
            continue;
        }
        if (rc != EILSEQ) return fail(rc);
        const size_t k = static_cast<size_t>(p - units);
        if (e->mode == unmappable_mode::fatal) {
            const size_t i = original_index(k);
            uint32_t cp = original(i);
            if (is_high(original(i)) && i + 1 < total && is_low(original(i + 1)))
                cp = 0x10000 + ((cp - 0xD800) << 10) + (original(i + 1) - 0xDC00u);
            r->failed = true;
            r->code_point = cp;
            r->offset = e->base - (carried ? 1 : 0) + i;
            e->reset();
            return false;
        }
        // A byte of the caller's (or "?"): written in single-byte mode, as it is.
        if (!close_output_shift(h, t.type, out)) return fail(EINVAL);
        if (!out->append(&e->byte, 1)) return fail(ENOMEM);
        ++p;
        --left;
    }
    e->base += count;
    if (final) {
        if (!close_output_shift(h, t.type, out)) return fail(EINVAL);
        e->base = 0;
    }
    return true;
}

// ---- per-environment state ----

struct codec {
    std::shared_ptr<table_info> t;
    std::unique_ptr<decoder> decoders[2];  // whole conversions: [fatal]
    std::unique_ptr<encoder> encoders[3];  // whole conversions: by unmappable_mode
};

struct instance {
    raw_buffer<uint16_t> units;       // the units of a string to encode
    raw_buffer<uint16_t> decoded;     // decoded text (a long one becomes its string: units stay warm)
    raw_buffer<unsigned char> bytes;  // encoded bytes
};

instance *instance_of(napi_env env) {
    void *data = nullptr;
    napi_get_instance_data(env, &data);
    return static_cast<instance *>(data);
}

// ---- Node-API helpers ----

#define CHECK(call)                                       \
    do {                                                  \
        if ((call) != napi_ok) return throw_pending(env); \
    } while (0)

napi_value throw_pending(napi_env env) {
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (!pending) {
        const napi_extended_error_info *info = nullptr;
        napi_get_last_error_info(env, &info);
        napi_throw_error(env, nullptr,
                         info && info->error_message ? info->error_message : "dadeze: Node-API call failed");
    }
    return nullptr;
}

napi_value make_string(napi_env env, const std::string &s) {
    napi_value v = nullptr;
    napi_create_string_utf8(env, s.data(), s.size(), &v);
    return v;
}

enum class error_kind { plain, type, range };

napi_value make_error(napi_env env, error_kind kind, const std::string &message, const char *code) {
    napi_value msg = make_string(env, message);
    napi_value code_value = code ? make_string(env, code) : nullptr;
    napi_value error = nullptr;
    switch (kind) {
    case error_kind::type: napi_create_type_error(env, code_value, msg, &error); break;
    case error_kind::range: napi_create_range_error(env, code_value, msg, &error); break;
    default: napi_create_error(env, code_value, msg, &error); break;
    }
    return error;
}

napi_value throw_error(napi_env env, error_kind kind, const std::string &message, const char *code = nullptr) {
    napi_throw(env, make_error(env, kind, message, code));
    return nullptr;
}

// A string argument as UTF-8; a NUL inside it is refused, as no name or option holds one.
bool utf8_argument(napi_env env, napi_value value, const char *what, std::string *out) {
    napi_valuetype type;
    if (napi_typeof(env, value, &type) != napi_ok || type != napi_string) {
        throw_error(env, error_kind::type, std::string("dadeze: ") + what + " must be a string");
        return false;
    }
    size_t length = 0;
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return false;
    out->assign(length, '\0');
    if (napi_get_value_string_utf8(env, value, out->data(), length + 1, &length) != napi_ok) return false;
    if (out->find('\0') != std::string::npos) {
        throw_error(env, error_kind::type, std::string("dadeze: ") + what + " holds a NUL character");
        return false;
    }
    return true;
}

// The bytes of a Buffer, typed array, DataView or ArrayBuffer.
bool bytes_argument(napi_env env, napi_value value, const unsigned char **data, size_t *length) {
    bool is = false;
    void *p = nullptr;
    // Any view (a Buffer, a typed array of any element, a DataView) in one call: its bytes.
    if (napi_get_buffer_info(env, value, &p, length) == napi_ok) {
        *data = static_cast<const unsigned char *>(p);
        return true;
    }
    if (napi_is_typedarray(env, value, &is) == napi_ok && is) {
        napi_typedarray_type type;
        size_t count = 0;
        napi_value ab;
        size_t offset = 0;
        if (napi_get_typedarray_info(env, value, &type, &count, &p, &ab, &offset) != napi_ok) return false;
        size_t element = 1;
        switch (type) {
        case napi_int16_array:
        case napi_uint16_array: element = 2; break;
        case napi_int32_array:
        case napi_uint32_array:
        case napi_float32_array: element = 4; break;
        case napi_float64_array:
        case napi_bigint64_array:
        case napi_biguint64_array: element = 8; break;
        default: break;
        }
        *data = static_cast<const unsigned char *>(p);
        *length = count * element;
        return true;
    }
    if (napi_is_dataview(env, value, &is) == napi_ok && is) {
        napi_value ab;
        size_t offset = 0;
        if (napi_get_dataview_info(env, value, length, &p, &ab, &offset) != napi_ok) return false;
        *data = static_cast<const unsigned char *>(p);
        return true;
    }
    if (napi_is_arraybuffer(env, value, &is) == napi_ok && is) {
        if (napi_get_arraybuffer_info(env, value, &p, length) != napi_ok) return false;
        *data = static_cast<const unsigned char *>(p);
        return true;
    }
    throw_error(env, error_kind::type, "dadeze: decoding takes a Buffer, a typed array, a DataView or an ArrayBuffer");
    return false;
}

// The UTF-16 units of a string into buf (kept by the caller).
bool units_argument(napi_env env, napi_value value, raw_buffer<uint16_t> *buf, size_t *count) {
    napi_valuetype type;
    if (napi_typeof(env, value, &type) != napi_ok || type != napi_string) {
        throw_error(env, error_kind::type, "dadeze: encoding takes a string");
        return false;
    }
    // One copy when the kept scratch holds the text (it copies up to capacity - 1 units).
    buf->used = 0;
    if (buf->capacity > 1) {
        if (napi_get_value_string_utf16(env, value, reinterpret_cast<char16_t *>(buf->data), buf->capacity, count) !=
            napi_ok)
            return false;
        if (*count + 1 < buf->capacity) return true;
    }
    size_t length = 0;
    if (napi_get_value_string_utf16(env, value, nullptr, 0, &length) != napi_ok) return false;
    if (!buf->reserve(length + 1)) {
        throw_error(env, error_kind::plain, "dadeze: out of memory");
        return false;
    }
    if (napi_get_value_string_utf16(env, value, reinterpret_cast<char16_t *>(buf->data), length + 1, count) != napi_ok)
        return false;
    return true;
}

template <typename T> T *external_argument(napi_env env, napi_value value) {
    void *p = nullptr;
    if (napi_get_value_external(env, value, &p) != napi_ok || p == nullptr) {
        throw_error(env, error_kind::type, "dadeze: not a dadeze object");
        return nullptr;
    }
    return static_cast<T *>(p);
}

std::string hex_bytes(const std::vector<unsigned char> &bytes) {
    std::string text;
    char piece[4];
    for (size_t i = 0; i < bytes.size() && i < 8; ++i) {
        std::snprintf(piece, sizeof piece, "%s%02X", i ? " " : "", bytes[i]);
        text += piece;
    }
    return text + (bytes.size() > 8 ? " ..." : "");
}

std::string ucs_text(uint32_t cp) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", cp);
    return text;
}

napi_value number(napi_env env, double v) {
    napi_value n = nullptr;
    napi_create_double(env, v, &n);
    return n;
}

// The error for a refusal of run_decode or run_encode.
napi_value refusal_error(napi_env env, const table_info &t, const refusal_report &r, bool decoding) {
    if (r.system_error != 0)
        return make_error(env, error_kind::plain,
                          std::string("dadeze: conversion ") + (decoding ? "from " : "to ") + t.table +
                              " failed: " + std::strerror(r.system_error),
                          "DADEZE_FAILED");
    napi_value error;
    if (decoding) {
        const std::string at = " at byte offset " + std::to_string(r.offset);
        const std::string bytes = " (byte" + std::string(r.bytes.size() == 1 ? " " : "s ") + hex_bytes(r.bytes) + ")";
        std::string what;
        const char *reason = "character";
        switch (r.kind) {
        case host::refusal::character: what = "invalid or unmappable " + t.table + " input"; break;
        case host::refusal::shift_byte:
            what = std::string(r.bytes[0] == SHIFT_OUT ? "SO in double-byte mode" : "SI in single-byte mode") + " of " +
                   t.table;
            reason = "shift";
            break;
        case host::refusal::no_character:
            what = "a byte that starts no character of " + t.table;
            reason = "no-character";
            break;
        case host::refusal::incomplete:
            what = "a character of " + t.table + " cut off by the end of the input";
            reason = "incomplete";
            break;
        }
        error = make_error(env, error_kind::type, "dadeze: " + what + at + bytes, "DADEZE_INVALID_INPUT");
        void *copy = nullptr;
        napi_value buffer = nullptr;
        napi_create_buffer_copy(env, r.bytes.size(), r.bytes.data(), &copy, &buffer);
        napi_set_named_property(env, error, "bytes", buffer);
        napi_set_named_property(env, error, "reason", make_string(env, reason));
    } else {
        const std::string beyond = r.code_point > 0xFFFF ? " (beyond U+FFFF, outside UCS-2)" : "";
        error = make_error(env, error_kind::type,
                           "dadeze: cannot convert " + ucs_text(r.code_point) + beyond + " to " + t.table +
                               " at character offset " + std::to_string(r.offset),
                           "DADEZE_UNMAPPABLE");
        napi_set_named_property(env, error, "codePoint", number(env, r.code_point));
    }
    napi_set_named_property(env, error, "offset", number(env, static_cast<double>(r.offset)));
    napi_set_named_property(env, error, "encoding", make_string(env, t.table));
    return error;
}

// Node-API's external strings (Node 18.18 and 20.4 on) are looked up when the addon loads, so
// that it stays a Node-API 8 module and runs where they are missing.
using external_latin1_fn = napi_status (*)(napi_env, char *, size_t, napi_finalize, void *, napi_value *, bool *);
using external_utf16_fn = napi_status (*)(napi_env, char16_t *, size_t, napi_finalize, void *, napi_value *, bool *);
external_latin1_fn external_latin1 = nullptr;
external_utf16_fn external_utf16 = nullptr;

void find_external_strings() {
    external_latin1 =
        reinterpret_cast<external_latin1_fn>(dlsym(RTLD_DEFAULT, "node_api_create_external_string_latin1"));
    external_utf16 = reinterpret_cast<external_utf16_fn>(dlsym(RTLD_DEFAULT, "node_api_create_external_string_utf16"));
}

// Texts from this length on become strings over the block they were decoded into: V8 would
// copy them into fresh pages of its own. Well below V8's longest string.
constexpr size_t EXTERNAL_TEXT = size_t{256} << 10;
constexpr size_t EXTERNAL_TEXT_LIMIT = size_t{1} << 28;

bool all_latin1(const uint16_t *units, size_t n) {
    size_t i = 0;
#ifdef __SSE2__
    __m128i any = _mm_setzero_si128();
    for (; i + 32 <= n; i += 32) {
        for (size_t k = 0; k < 32; k += 8)
            any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i *>(units + i + k)));
        if ((_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_srli_epi16(any, 8), _mm_setzero_si128())) & 0xFFFF) != 0xFFFF)
            return false;
    }
#endif
    uint16_t rest = 0;
    for (; i < n; ++i) rest |= units[i];
    return rest <= 0xFF;
}

// Units that are all below 256 as bytes, in place (byte i never passes unit i).
void narrow_in_place(uint16_t *units, size_t n) {
    unsigned char *bytes = reinterpret_cast<unsigned char *>(units);
    size_t i = 0;
#ifdef __SSE2__
    for (; i + 16 <= n; i += 16) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(units + i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(units + i + 8));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(bytes + i), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; i < n; ++i) bytes[i] = static_cast<unsigned char>(units[i]);
}

// The string of out's units. A long text in a mapped block becomes the string's own storage
// (one byte a character when it is all Latin-1, as V8 keeps such text); out is empty afterwards.
napi_value text_to_string(napi_env env, raw_buffer<uint16_t> *out) {
    napi_value s = nullptr;
    const size_t n = out->used;
    if (n >= EXTERNAL_TEXT && n <= EXTERNAL_TEXT_LIMIT && out->mapped != 0 && external_latin1 != nullptr &&
        external_utf16 != nullptr) {
        const bool one_byte = all_latin1(out->data, n);
        if (one_byte) narrow_in_place(out->data, n);
        const block_origin block = out->release();
        void *hint = reinterpret_cast<void *>(block.mapped);
        bool copied = false;
        int64_t ignored = 0;
        napi_adjust_external_memory(env, static_cast<int64_t>(block.mapped), &ignored);
        const napi_status status = one_byte ? external_latin1(env, static_cast<char *>(block.data), n,
                                                              finalize_counted_block, hint, &s, &copied)
                                            : external_utf16(env, static_cast<char16_t *>(block.data), n,
                                                             finalize_counted_block, hint, &s, &copied);
        if (status != napi_ok) {
            napi_adjust_external_memory(env, -static_cast<int64_t>(block.mapped), &ignored);
            free_block(block.data, block.mapped);
            return throw_pending(env);
        }
        return s;
    }
    if (napi_create_string_utf16(env, reinterpret_cast<const char16_t *>(out->data), n, &s) != napi_ok)
        return throw_pending(env);
    return s;
}

// Texts from this length on, of a single-byte table, are encoded in place into their Buffer.
constexpr size_t DIRECT_TEXT = size_t{16} << 10;

// A Buffer of out's bytes. The caller's scratch is copied, at any length: it stays warm for the
// next call, and V8 frees the copy at a collection, where the finalizer of a Buffer over our own
// block would wait for the event loop (a loop of long encodes held gigabytes). A block of an
// asynchronous job from malloc is handed over.
napi_value bytes_to_buffer(napi_env env, raw_buffer<unsigned char> *out, bool scratch) {
    napi_value result = nullptr;
    void *copy = nullptr;
    if (out->used == 0 || scratch || out->mapped != 0) {
        const napi_status status = napi_create_buffer_copy(
            env, out->used, out->used ? static_cast<const void *>(out->data) : "", &copy, &result);
        if (scratch) {
            out->trim_scratch();
        } else {
            free_block(out->data, out->mapped);
            out->release();
        }
        return status == napi_ok ? result : throw_pending(env);
    }
    const size_t used = out->used;
    void *shrunk = std::realloc(out->data, used);
    if (shrunk != nullptr) out->data = static_cast<unsigned char *>(shrunk);
    const block_origin block = out->release();
    if (napi_create_external_buffer(env, used, block.data, finalize_block, nullptr, &result) != napi_ok) {
        // A runtime without external Buffers: a copy.
        const bool copied = napi_create_buffer_copy(env, used, block.data, &copy, &result) == napi_ok;
        std::free(block.data);
        if (!copied) return throw_pending(env);
    }
    return result;
}

// ---- opening ----

std::string build_tree_hint() {
    return host::build_tree_hint(DADEZE_NODE_BUILD_TABLES, host::object_in_build_tree(addon_path()));
}

std::string modifiers_without_sub(const std::string &modifiers) {
    std::string kept;
    size_t start = 0;
    while (!modifiers.empty()) {
        const size_t comma = modifiers.find(',', start);
        std::string item = modifiers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!item.empty() && item.compare(0, 4, "sub=") != 0) kept += (kept.empty() ? "" : ",") + item;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return kept;
}

void finalize_codec(napi_env, void *data, void *) { delete static_cast<codec *>(data); }
void finalize_decoder(napi_env, void *data, void *) { delete static_cast<decoder *>(data); }
void finalize_encoder(napi_env, void *data, void *) { delete static_cast<encoder *>(data); }

// open(name) -> codec: "NAME" or "NAME@modifiers", any spelling the name index folds.
napi_value js_open(napi_env env, napi_callback_info info) {
    size_t argc = 1;
    napi_value argv[1];
    CHECK(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
    std::string typed;
    if (argc < 1 || !utf8_argument(env, argv[0], "an encoding name", &typed)) return throw_pending(env);
    if (!module_ready()) return throw_error(env, error_kind::plain, module_error);
    auto t = std::make_shared<table_info>();
    const size_t at = typed.find('@');
    if (at != std::string::npos) {
        t->modifiers = modifiers_without_sub(typed.substr(at + 1));
        typed.resize(at);
    }
    const host::name_resolution r = host::resolve_code_set_name(typed);
    if (r.match == host::name_match::ambiguous) {
        std::string names;
        for (const host::known_name &k : r.entries) names += (names.empty() ? "" : ", ") + k.name;
        return throw_error(
            env, error_kind::range,
            "dadeze: '" + typed + "' could mean several tables; give one of these names exactly: " + names,
            "DADEZE_AMBIGUOUS_NAME");
    }
    if ((r.match != host::name_match::exact && r.match != host::name_match::folded) || r.path.empty())
        return throw_error(env, error_kind::range,
                           "dadeze: no table or alias named '" + typed + "' along the search path (" +
                               host::searched_directories() + ")" + build_tree_hint(),
                           "DADEZE_UNKNOWN_ENCODING");
    t->name = r.name;
    t->table = r.path.substr(r.path.find_last_of('/') + 1);
    std::string reason;
    const std::optional<unsigned> type = table_type_of(r.path, &reason);
    if (!type)
        return throw_error(env, error_kind::range, "dadeze: the table " + r.path + " cannot be used: " + reason,
                           "DADEZE_UNKNOWN_ENCODING");
    t->type = *type;
    // The strict encoder opens once here: it tells bad modifiers and gives the placeholder unit.
    int error_number = 0;
    converter_handle *strict = open_handle(*t, "no", false, &error_number);
    if (strict == nullptr) {
        if (error_number == EINVAL && !t->modifiers.empty())
            return throw_error(env, error_kind::type,
                               "dadeze: the modifiers '" + t->modifiers + "' are not valid for the table " + t->table,
                               "DADEZE_BAD_MODIFIERS");
        return throw_error(env, error_kind::range,
                           "dadeze: cannot open the table " + t->table + ": " + std::strerror(error_number),
                           "DADEZE_UNKNOWN_ENCODING");
    }
    t->placeholder = host::unconvertible_unit(strict);
    auto c = std::make_unique<codec>();
    c->t = t;
    auto e = std::make_unique<encoder>();
    e->t = t;
    e->mode = unmappable_mode::fatal;
    e->plain = strict;
    c->encoders[static_cast<int>(unmappable_mode::fatal)] = std::move(e);
    napi_value result;
    if (napi_create_external(env, c.get(), finalize_codec, nullptr, &result) != napi_ok) return throw_pending(env);
    c.release();
    return result;
}

// info(codec) -> {table, modifiers, type, typeName}
napi_value js_info(napi_env env, napi_callback_info info) {
    size_t argc = 1;
    napi_value argv[1];
    CHECK(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
    codec *c = external_argument<codec>(env, argv[0]);
    if (c == nullptr) return nullptr;
    napi_value o;
    CHECK(napi_create_object(env, &o));
    napi_set_named_property(env, o, "table", make_string(env, c->t->table));
    napi_set_named_property(env, o, "modifiers", make_string(env, c->t->modifiers));
    napi_set_named_property(env, o, "type", make_string(env, dadeze::build::table_type_key(c->t->type)));
    napi_set_named_property(env, o, "typeName", make_string(env, dadeze::build::table_type_name(c->t->type)));
    return o;
}

// Options shared by the calls: flags bit 0 fatal; decoding: a replacement string (or undefined);
// encoding: a substitute byte (or undefined for the table's own).
bool replacement_argument(napi_env env, napi_value value, std::vector<uint16_t> *out) {
    napi_valuetype type;
    if (napi_typeof(env, value, &type) != napi_ok) return false;
    if (type == napi_undefined || type == napi_null) {
        out->assign(1, REPLACEMENT_CHARACTER);
        return true;
    }
    std::string check;
    if (!utf8_argument(env, value, "the replacement text", &check)) return false;
    size_t length = 0;
    napi_get_value_string_utf16(env, value, nullptr, 0, &length);
    out->assign(length + 1, 0);
    napi_get_value_string_utf16(env, value, reinterpret_cast<char16_t *>(out->data()), length + 1, &length);
    out->resize(length);
    return true;
}

bool byte_argument(napi_env env, napi_value value, int *byte) {
    napi_valuetype type;
    if (napi_typeof(env, value, &type) != napi_ok) return false;
    *byte = -1;
    if (type == napi_undefined || type == napi_null) return true;
    double v = -1;
    if (type != napi_number || napi_get_value_double(env, value, &v) != napi_ok || v < 0 || v > 255 ||
        v != static_cast<double>(static_cast<int>(v))) {
        throw_error(env, error_kind::type, "dadeze: the substitute byte must be an integer between 0 and 255");
        return false;
    }
    *byte = static_cast<int>(v);
    return true;
}

int32_t int_argument(napi_env env, napi_value value) {
    int32_t v = 0;
    napi_get_value_int32(env, value, &v);
    return v;
}

bool bool_argument(napi_env env, napi_value value) {
    bool v = false;
    napi_get_value_bool(env, value, &v);
    return v;
}

unmappable_mode mode_of(bool fatal, int byte) {
    return fatal ? unmappable_mode::fatal : byte >= 0 ? unmappable_mode::byte : unmappable_mode::table;
}

std::unique_ptr<decoder> new_decoder(const codec &c, bool fatal, std::vector<uint16_t> replacement) {
    auto d = std::make_unique<decoder>();
    d->t = c.t;
    d->fatal = fatal;
    d->replacement = std::move(replacement);
    return d;
}

std::unique_ptr<encoder> new_encoder(const codec &c, unmappable_mode mode, int byte) {
    auto e = std::make_unique<encoder>();
    e->t = c.t;
    e->mode = mode;
    if (byte >= 0) e->byte = static_cast<unsigned char>(byte);
    return e;
}

// The text of `data` through a decoder, as a string, or a thrown TypeError for refused input: the
// whole conversions and the streaming decoders share it.
napi_value decoded_string(napi_env env, decoder *d, const unsigned char *data, size_t length, bool final,
                          const table_info &t) {
    raw_buffer<uint16_t> &out = instance_of(env)->decoded;
    out.used = 0;
    refusal_report r;
    const bool ok = run_decode(d, data, length, final, &out, &r);
    napi_value result = ok ? text_to_string(env, &out) : nullptr;
    out.trim_scratch();
    if (!ok) napi_throw(env, refusal_error(env, t, r, true));
    return result;
}

// decode(codec, bytes, flags, replacement) -> string: a whole conversion.
napi_value js_decode(napi_env env, napi_callback_info info) {
    size_t argc = 4;
    napi_value argv[4];
    CHECK(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
    codec *c = external_argument<codec>(env, argv[0]);
    if (c == nullptr) return nullptr;
    const unsigned char *data = nullptr;
    size_t length = 0;
    if (!bytes_argument(env, argv[1], &data, &length)) return throw_pending(env);
    const bool fatal = argc > 2 && (int_argument(env, argv[2]) & 1);
    std::unique_ptr<decoder> &slot = c->decoders[fatal ? 1 : 0];
    if (!slot) slot = new_decoder(*c, fatal, {REPLACEMENT_CHARACTER});
    decoder *d = slot.get();
    if (argc > 3 && !replacement_argument(env, argv[3], &d->replacement)) return throw_pending(env);
    return decoded_string(env, d, data, length, true, *c->t);
}

// encode(codec, string, flags, byte) -> Buffer: a whole conversion.
napi_value js_encode(napi_env env, napi_callback_info info) {
    size_t argc = 4;
    napi_value argv[4];
    CHECK(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
    codec *c = external_argument<codec>(env, argv[0]);
    if (c == nullptr) return nullptr;
    const bool fatal = argc > 2 && (int_argument(env, argv[2]) & 1);
    int byte = -1;
    if (argc > 3 && !byte_argument(env, argv[3], &byte)) return throw_pending(env);
    const unmappable_mode mode = mode_of(fatal, byte);
    std::unique_ptr<encoder> &slot = c->encoders[static_cast<int>(mode)];
    if (!slot) slot = new_encoder(*c, mode, byte);
    encoder *e = slot.get();
    if (byte >= 0) e->byte = static_cast<unsigned char>(byte);
    instance *inst = instance_of(env);
    size_t count = 0;
    if (!units_argument(env, argv[1], &inst->units, &count)) return throw_pending(env);
    refusal_report r;
    // A long text of a single-byte table is encoded straight into the Buffer it returns: one byte
    // a unit, unless pairs of surrogates make it shorter (then it is copied, as other tables are).
    napi_value direct_buffer = nullptr;
    raw_buffer<unsigned char> direct;
    raw_buffer<unsigned char> *out = &inst->bytes;
    if (c->t->type == TABLE_SBCS && count >= DIRECT_TEXT) {
        void *data = nullptr;
        if (napi_create_buffer(env, count, &data, &direct_buffer) != napi_ok) return throw_pending(env);
        direct.data = static_cast<unsigned char *>(data);
        direct.capacity = count;
        direct.borrowed = true;
        out = &direct;
    }
    out->used = 0;
    const bool ok = run_encode(e, inst->units.data, count, true, out, &r);
    inst->units.trim_scratch();
    if (e->units.capacity() * 2 > KEPT_SCRATCH) std::vector<uint16_t>().swap(e->units);
    if (!ok) {
        inst->bytes.trim_scratch();
        napi_throw(env, refusal_error(env, *c->t, r, false));
        return nullptr;
    }
    if (out == &direct) {
        if (direct.borrowed && direct.used == count) return direct_buffer;
        if (direct.borrowed) {
            napi_value result = nullptr;
            void *copy = nullptr;
            if (napi_create_buffer_copy(env, direct.used, direct.data, &copy, &result) != napi_ok)
                return throw_pending(env);
            return result;
        }
        return bytes_to_buffer(env, &direct, false);
    }
    return bytes_to_buffer(env, &inst->bytes, true);
}

// encodeInto(codec, string, mode, target, offset) -> length, or -1 when the bytes do not fit in
// target after offset: a short text's bytes go into the caller's Buffer (a Buffer made here costs
// more than the conversion of a short text). mode: bit 0 fatal, bits 8 and up the substitute
// byte + 1, 0 for the table's own.
napi_value js_encode_into(napi_env env, napi_callback_info info) {
    size_t argc = 5;
    napi_value argv[5];
    CHECK(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
    codec *c = external_argument<codec>(env, argv[0]);
    if (c == nullptr) return nullptr;
    const int32_t mode_bits = int_argument(env, argv[2]);
    const int byte = (mode_bits >> 8) - 1;
    if (byte > 255)
        return throw_error(env, error_kind::type, "dadeze: the substitute byte must be an integer between 0 and 255");
    unsigned char *target = nullptr;
    size_t target_length = 0;
    if (napi_get_buffer_info(env, argv[3], reinterpret_cast<void **>(&target), &target_length) != napi_ok)
        return throw_pending(env);
    const int32_t offset = int_argument(env, argv[4]);
    if (offset < 0 || static_cast<size_t>(offset) > target_length)
        return throw_error(env, error_kind::range, "dadeze: the offset is outside the Buffer");
    const unmappable_mode mode = mode_of(mode_bits & 1, byte);
    std::unique_ptr<encoder> &slot = c->encoders[static_cast<int>(mode)];
    if (!slot) slot = new_encoder(*c, mode, byte);
    encoder *e = slot.get();
    if (byte >= 0) e->byte = static_cast<unsigned char>(byte);
    instance *inst = instance_of(env);
    size_t count = 0;
    if (!units_argument(env, argv[1], &inst->units, &count)) return throw_pending(env);
    refusal_report r;
    inst->bytes.used = 0;
    const bool ok = run_encode(e, inst->units.data, count, true, &inst->bytes, &r);
    if (!ok) {
        napi_throw(env, refusal_error(env, *c->t, r, false));
        return nullptr;
    }
    const size_t used = inst->bytes.used;
    const size_t room = target_length - static_cast<size_t>(offset);
    if (used <= room && used > 0) std::memcpy(target + offset, inst->bytes.data, used);
    inst->bytes.trim_scratch();
    napi_value result = nullptr;
    CHECK(napi_create_int32(env, used <= room ? static_cast<int32_t>(used) : -1, &result));
    return result;
}

// ---- streaming ----

// newDecoder(codec, flags, replacement) -> decoder
napi_value js_new_decoder(napi_env env, napi_callback_info info) {
    size_t argc = 3;
    napi_value argv[3];
    CHECK(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
    codec *c = external_argument<codec>(env, argv[0]);
    if (c == nullptr) return nullptr;
    std::vector<uint16_t> replacement{REPLACEMENT_CHARACTER};
    if (argc > 2 && !replacement_argument(env, argv[2], &replacement)) return throw_pending(env);
    std::unique_ptr<decoder> d = new_decoder(*c, argc > 1 && (int_argument(env, argv[1]) & 1), std::move(replacement));
    napi_value result;
    CHECK(napi_create_external(env, d.get(), finalize_decoder, nullptr, &result));
    d.release();
    return result;
}

napi_value busy_error(napi_env env) {
    return throw_error(env, error_kind::plain, "dadeze: this converter is in use by an asynchronous write",
                       "DADEZE_BUSY");
}

// decoderWrite(decoder, bytes, final) -> string
napi_value js_decoder_write(napi_env env, napi_callback_info info) {
    size_t argc = 3;
    napi_value argv[3];
    CHECK(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
    decoder *d = external_argument<decoder>(env, argv[0]);
    if (d == nullptr) return nullptr;
    if (d->busy) return busy_error(env);
    const unsigned char *data = reinterpret_cast<const unsigned char *>("");
    size_t length = 0;
    napi_valuetype type;
    napi_typeof(env, argv[1], &type);
    if (type != napi_undefined && type != napi_null && !bytes_argument(env, argv[1], &data, &length))
        return throw_pending(env);
    const bool final = argc > 2 && bool_argument(env, argv[2]);
    return decoded_string(env, d, data, length, final, *d->t);
}

// newEncoder(codec, flags, byte) -> encoder
napi_value js_new_encoder(napi_env env, napi_callback_info info) {
    size_t argc = 3;
    napi_value argv[3];
    CHECK(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
    codec *c = external_argument<codec>(env, argv[0]);
    if (c == nullptr) return nullptr;
    int byte = -1;
    if (argc > 2 && !byte_argument(env, argv[2], &byte)) return throw_pending(env);
    std::unique_ptr<encoder> e = new_encoder(*c, mode_of(argc > 1 && (int_argument(env, argv[1]) & 1), byte), byte);
    napi_value result;
    CHECK(napi_create_external(env, e.get(), finalize_encoder, nullptr, &result));
    e.release();
    return result;
}

// encoderWrite(encoder, string, final) -> Buffer
napi_value js_encoder_write(napi_env env, napi_callback_info info) {
    size_t argc = 3;
    napi_value argv[3];
    CHECK(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
    encoder *e = external_argument<encoder>(env, argv[0]);
    if (e == nullptr) return nullptr;
    if (e->busy) return busy_error(env);
    instance *inst = instance_of(env);
    size_t count = 0;
    napi_valuetype type;
    napi_typeof(env, argv[1], &type);
    if (type != napi_undefined && type != napi_null) {
        if (!units_argument(env, argv[1], &inst->units, &count)) return throw_pending(env);
    } else if (!inst->units.reserve(1)) {
        return throw_error(env, error_kind::plain, "dadeze: out of memory");
    }
    const bool final = argc > 2 && bool_argument(env, argv[2]);
    refusal_report r;
    inst->bytes.used = 0;
    const bool ok = run_encode(e, inst->units.data, count, final, &inst->bytes, &r);
    inst->units.trim_scratch();
    if (!ok) {
        inst->bytes.trim_scratch();
        napi_throw(env, refusal_error(env, *e->t, r, false));
        return nullptr;
    }
    return bytes_to_buffer(env, &inst->bytes, true);
}

// ---- asynchronous writes: the conversion runs on the thread pool ----

struct async_job {
    napi_async_work work = nullptr;
    napi_deferred deferred = nullptr;
    napi_ref keep = nullptr;  // the decoder or encoder object, and the input bytes
    napi_ref keep_input = nullptr;
    decoder *d = nullptr;
    encoder *e = nullptr;
    const unsigned char *data = nullptr;
    size_t length = 0;
    bool final = false;
    bool collect = false;
    raw_buffer<uint16_t> units;  // encode: the input; decode: the output
    raw_buffer<unsigned char> bytes;
    refusal_report r;
    bool ok = false;
};

void async_execute(napi_env, void *data) {
    auto *job = static_cast<async_job *>(data);
    if (job->d != nullptr) {
        job->ok = run_decode(job->d, job->data, job->length, job->final, &job->units, &job->r);
    } else {
        raw_buffer<unsigned char> *out = job->collect ? &job->e->collected : &job->bytes;
        job->ok = run_encode(job->e, job->units.data, job->units.used, job->final, out, &job->r);
        if (!job->ok) job->e->collected.used = 0;
    }
}

void async_complete(napi_env env, napi_status status, void *data) {
    std::unique_ptr<async_job> job(static_cast<async_job *>(data));
    if (job->d != nullptr) job->d->busy = false;
    if (job->e != nullptr) job->e->busy = false;
    napi_value result = nullptr;
    if (status != napi_ok) {
        result = make_error(env, error_kind::plain, "dadeze: the asynchronous conversion was cancelled", nullptr);
        napi_reject_deferred(env, job->deferred, result);
    } else if (!job->ok) {
        const table_info &t = job->d != nullptr ? *job->d->t : *job->e->t;
        napi_reject_deferred(env, job->deferred, refusal_error(env, t, job->r, job->d != nullptr));
    } else {
        if (job->d != nullptr) {
            result = text_to_string(env, &job->units);
        } else if (job->collect && !job->final) {
            napi_get_undefined(env, &result);
        } else {
            result = bytes_to_buffer(env, job->collect ? &job->e->collected : &job->bytes, false);
        }
        bool pending = false;
        napi_is_exception_pending(env, &pending);
        if (pending || result == nullptr) {
            napi_value exception = nullptr;
            napi_get_and_clear_last_exception(env, &exception);
            napi_reject_deferred(env, job->deferred, exception);
        } else {
            napi_resolve_deferred(env, job->deferred, result);
        }
    }
    if (job->keep != nullptr) napi_delete_reference(env, job->keep);
    if (job->keep_input != nullptr) napi_delete_reference(env, job->keep_input);
    napi_delete_async_work(env, job->work);
}

napi_value queue_job(napi_env env, std::unique_ptr<async_job> job, napi_value owner, napi_value input) {
    napi_value promise = nullptr;
    napi_value name = make_string(env, "dadeze");
    CHECK(napi_create_promise(env, &job->deferred, &promise));
    napi_create_reference(env, owner, 1, &job->keep);
    if (input != nullptr) napi_create_reference(env, input, 1, &job->keep_input);
    CHECK(napi_create_async_work(env, nullptr, name, async_execute, async_complete, job.get(), &job->work));
    if (job->d != nullptr) job->d->busy = true;
    if (job->e != nullptr) job->e->busy = true;
    if (napi_queue_async_work(env, job->work) != napi_ok) {
        if (job->d != nullptr) job->d->busy = false;
        if (job->e != nullptr) job->e->busy = false;
        return throw_pending(env);
    }
    job.release();
    return promise;
}

// decoderWriteAsync(decoder, bytes, final) -> Promise<string>. The bytes are read on another
// thread: they must not change until the promise settles.
napi_value js_decoder_write_async(napi_env env, napi_callback_info info) {
    size_t argc = 3;
    napi_value argv[3];
    CHECK(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
    decoder *d = external_argument<decoder>(env, argv[0]);
    if (d == nullptr) return nullptr;
    if (d->busy) return busy_error(env);
    auto job = std::make_unique<async_job>();
    job->d = d;
    if (!bytes_argument(env, argv[1], &job->data, &job->length)) return throw_pending(env);
    job->final = argc > 2 && bool_argument(env, argv[2]);
    return queue_job(env, std::move(job), argv[0], argv[1]);
}

// encoderWriteAsync(encoder, string, final, collect) -> Promise<Buffer | undefined>. The string's
// units are copied here; with collect the output stays in the encoder until the final write.
napi_value js_encoder_write_async(napi_env env, napi_callback_info info) {
    size_t argc = 4;
    napi_value argv[4];
    CHECK(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
    encoder *e = external_argument<encoder>(env, argv[0]);
    if (e == nullptr) return nullptr;
    if (e->busy) return busy_error(env);
    auto job = std::make_unique<async_job>();
    job->e = e;
    size_t count = 0;
    if (!units_argument(env, argv[1], &job->units, &count)) return throw_pending(env);
    job->units.used = count;
    job->final = argc > 2 && bool_argument(env, argv[2]);
    job->collect = argc > 3 && bool_argument(env, argv[3]);
    return queue_job(env, std::move(job), argv[0], nullptr);
}

// ---- names and listings ----

napi_value string_array(napi_env env, const std::vector<std::string> &items) {
    napi_value a;
    napi_create_array_with_length(env, items.size(), &a);
    for (size_t i = 0; i < items.size(); ++i)
        napi_set_element(env, a, static_cast<uint32_t>(i), make_string(env, items[i]));
    return a;
}

napi_value boolean(napi_env env, bool v) {
    napi_value b;
    napi_get_boolean(env, v, &b);
    return b;
}

// resolve(name) -> {match, name, path, candidates}: which table a spelling opens.
napi_value js_resolve(napi_env env, napi_callback_info info) {
    size_t argc = 1;
    napi_value argv[1];
    CHECK(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
    std::string typed;
    if (argc < 1 || !utf8_argument(env, argv[0], "an encoding name", &typed)) return throw_pending(env);
    const host::open_name_resolution o = host::resolve_open_name(typed);
    const host::name_resolution &r = o.resolution;
    const char *match = host::name_match_text(r.match);
    std::vector<std::string> candidates;
    for (const host::known_name &k : r.entries) candidates.push_back(k.name);
    napi_value result;
    CHECK(napi_create_object(env, &result));
    napi_set_named_property(env, result, "match", make_string(env, match));
    napi_set_named_property(env, result, "name", make_string(env, o.open_name));
    napi_set_named_property(env, result, "path", make_string(env, r.path));
    napi_set_named_property(env, result, "candidates", string_array(env, candidates));
    return result;
}

// codeSets() -> the listing of `dadeze list --json`: the search path and each element's tables.
napi_value js_code_sets(napi_env env, napi_callback_info) {
    std::vector<std::string> elements = host::search_elements();
    napi_value result, directories;
    CHECK(napi_create_object(env, &result));
    CHECK(napi_create_array_with_length(env, elements.size(), &directories));
    for (size_t i = 0; i < elements.size(); ++i) {
        const host::listed_directory d = host::list_directory(elements[i], true);
        napi_value dir, tables, not_tables, missing;
        napi_create_object(env, &dir);
        napi_set_named_property(env, dir, "element", make_string(env, d.element));
        napi_set_named_property(env, dir, "directory", make_string(env, d.directory));
        napi_set_named_property(env, dir, "exists", boolean(env, d.exists));
        napi_set_named_property(env, dir, "alias_list", boolean(env, d.has_alias_list));
        napi_create_array(env, &tables);
        napi_create_array(env, &not_tables);
        uint32_t nt = 0, nn = 0;
        for (const host::listed_table &t : d.files) {
            napi_value entry;
            napi_create_object(env, &entry);
            napi_set_named_property(env, entry, "name", make_string(env, t.name));
            if (t.type != 0) {
                napi_set_named_property(env, entry, "type", make_string(env, dadeze::build::table_type_key(t.type)));
                napi_set_named_property(env, entry, "type_name",
                                        make_string(env, dadeze::build::table_type_name(t.type)));
                napi_set_named_property(env, entry, "swaplfnl", boolean(env, t.swaps_line_ends));
                napi_set_named_property(env, entry, "aliases", string_array(env, t.aliases));
                napi_set_element(env, tables, nt++, entry);
            } else {
                napi_set_named_property(env, entry, "problem", make_string(env, t.problem));
                napi_set_element(env, not_tables, nn++, entry);
            }
        }
        napi_create_array_with_length(env, d.missing.size(), &missing);
        for (size_t k = 0; k < d.missing.size(); ++k) {
            napi_value entry;
            napi_create_object(env, &entry);
            napi_set_named_property(env, entry, "alias", make_string(env, d.missing[k].key));
            napi_set_named_property(env, entry, "table", make_string(env, d.missing[k].value));
            napi_set_element(env, missing, static_cast<uint32_t>(k), entry);
        }
        napi_set_named_property(env, dir, "tables", tables);
        napi_set_named_property(env, dir, "not_tables", not_tables);
        napi_set_named_property(env, dir, "aliases_without_table", missing);
        napi_set_element(env, directories, static_cast<uint32_t>(i), dir);
    }
    napi_set_named_property(env, result, "search_path", string_array(env, elements));
    napi_set_named_property(env, result, "directories", directories);
    return result;
}

void finalize_instance(napi_env, void *data, void *) { delete static_cast<instance *>(data); }

}  // namespace

NAPI_MODULE_INIT() {
    if (napi_set_instance_data(env, new instance(), finalize_instance, nullptr) != napi_ok) return nullptr;
    static std::once_flag lookup_once;
    std::call_once(lookup_once, find_external_strings);
    if (!module_ready()) {
        napi_throw_error(env, "DADEZE_NO_MODULE", module_error.c_str());
        return nullptr;
    }
    const struct {
        const char *name;
        napi_callback fn;
    } functions[] = {
        {"open", js_open},
        {"info", js_info},
        {"decode", js_decode},
        {"encode", js_encode},
        {"encodeInto", js_encode_into},
        {"newDecoder", js_new_decoder},
        {"decoderWrite", js_decoder_write},
        {"decoderWriteAsync", js_decoder_write_async},
        {"newEncoder", js_new_encoder},
        {"encoderWrite", js_encoder_write},
        {"encoderWriteAsync", js_encoder_write_async},
        {"resolve", js_resolve},
        {"codeSets", js_code_sets},
    };
    for (const auto &f : functions) {
        napi_value fn;
        if (napi_create_function(env, f.name, NAPI_AUTO_LENGTH, f.fn, nullptr, &fn) != napi_ok ||
            napi_set_named_property(env, exports, f.name, fn) != napi_ok)
            return nullptr;
    }
    napi_set_named_property(env, exports, "defaultTableDirectory", make_string(env, dadeze::default_table_directory()));
    const std::string build_tables = host::object_in_build_tree(addon_path()) ? DADEZE_NODE_BUILD_TABLES : "";
    napi_value tables = nullptr;
    if (build_tables.empty()) {
        napi_get_null(env, &tables);
    } else {
        tables = make_string(env, build_tables);
    }
    napi_set_named_property(env, exports, "buildTreeTables", tables);
    return exports;
}

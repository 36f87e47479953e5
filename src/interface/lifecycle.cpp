// The module descriptor, and the open and close of converters and their conversion contexts.
//
// Opening splits the code-set name from its modifier text at the first "@", collects the option
// values, resolves and acquires the shared table, settles the substitution bytes and hands out a
// converter_handle. Every open stores an error number in the descriptor's `error`; a failed one
// stores a non-zero number, sets errno to it and returns the all-ones pointer.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dadeze/dadeze.h"
#include "engines/derived_tables.h"
#include "engines/engine.h"
#include "interface/context.h"
#include "interface/modifiers.h"
#include "tables/table_format.h"
#include "tables/table_store.h"

#define DZ_EXPORT extern "C" __attribute__((visibility("default")))

#if defined(__x86_64__)
static_assert(sizeof(module_descriptor) == 48, "the host reads a 48-byte descriptor");
static_assert(sizeof(converter_handle) == 80, "the host reads an 80-byte handle");
static_assert(offsetof(converter_handle, uconv_from_ucs) == sizeof(module_descriptor));
static_assert(offsetof(converter_handle, from_ucs_order) == 72);
#endif
static_assert(offsetof(converter_handle, desc) == 0, "a handle starts with the descriptor's layout");

namespace {

using dadeze::conv_context;

converter_handle *const FAILED_OPEN = reinterpret_cast<converter_handle *>(~uintptr_t{0});

// Filled before the first instantiate, so that concurrent callers only ever read it.
module_descriptor the_descriptor = {DZ_TYPE_ID,  DZ_MAGIC, DZ_VERSION,   sizeof(module_descriptor),
                                    _iconv_init, nullptr,  _iconv_close, 0};

template <typename T> void restore(T &field, T value) {
    if (field != value) field = value;
}

// Concurrent opens through one descriptor all write its `error`.
void store_error(module_descriptor *desc, int32_t number) {
    std::atomic_ref<int32_t>(desc->error).store(number, std::memory_order_relaxed);
}

converter_handle *failed_open(module_descriptor *desc, int number) {
    if (number == 0) number = EINVAL;  // a failed open never reports success
    errno = number;
    store_error(desc, number);
    return FAILED_OPEN;
}

// Longest substitution text the type accepts when given in the modifiers (limit not included).
size_t given_subchar_limit(uint16_t type) {
    switch (type) {
    case dadeze::TABLE_SBCS: return 2;
    case dadeze::TABLE_DBCS:
    case dadeze::TABLE_SOSI: return 3;
    case dadeze::TABLE_MBCS: return 32;
    default: return 0;
    }
}

// Converts U+001A once on the new context, with no substitution and 32 bytes of zeroed room.
// From a stateful table the shift bytes are dropped and the context returns to single-byte mode.
int derive_subchar(conv_context *context, unsigned char *bytes, size_t *length) {
    unsigned char unit[2];
    dadeze::store_unit(unit, dadeze::UCS_SUBST);
    unsigned char out[dadeze::SUBCHAR_ROOM] = {};
    size_t in_count = 1;
    size_t out_count = sizeof out;
    size_t substitutions = 0;
    context->subst_mode = dadeze::SUB_NONE;
    int result = dadeze::dispatch_from_ucs(context, unit, &in_count, out, &out_count, &substitutions);
    context->shift_state = 0;
    if (result != dadeze::CONV_OK || out_count == 0 || out_count > sizeof out) return dadeze::ST_OTHER;
    size_t first = 0;
    size_t end = out_count;
    // From single-byte mode one character comes out as its byte, or as SO and a pair.
    if (context->table_type == dadeze::TABLE_SOSI && out_count == 3 && out[0] == dadeze::SHIFT_OUT) first = 1;
    if (context->table_type == dadeze::TABLE_SOSI && end - first > 2) return dadeze::ST_OTHER;
    *length = end - first;
    std::memcpy(bytes, out + first, *length);
    return dadeze::ST_OK;
}

// The substitution bytes: given ones within the type's limit, else the table's default (both at
// most 31 bytes), else derived from U+001A (a whole character, up to 32). bytes has room for
// SUBCHAR_ROOM.
int settle_subchar(conv_context *context, const unsigned char *given, unsigned char *bytes, size_t *length) {
    const size_t given_length = given != nullptr ? std::strlen(reinterpret_cast<const char *>(given)) : 0;
    if (given_length >= 1) {
        const size_t limit = given_subchar_limit(context->table_type);
        if (limit == 0) return dadeze::ST_BAD_TABLE;
        if (given_length >= limit) return dadeze::ST_SUBCHAR_TOO_LONG;
        std::memcpy(bytes, given, given_length);
        *length = given_length;
        return dadeze::ST_OK;
    }
    const unsigned char *fallback = dadeze::default_subchar(context->table->image);
    const size_t fallback_length = strnlen(reinterpret_cast<const char *>(fallback), dadeze::DEFAULT_SUBCHAR_FIELD);
    if (fallback_length >= dadeze::DEFAULT_SUBCHAR_FIELD) return dadeze::ST_BAD_TABLE;
    if (fallback_length >= 1) {
        std::memcpy(bytes, fallback, fallback_length);
        *length = fallback_length;
        return dadeze::ST_OK;
    }
    return derive_subchar(context, bytes, length);
}

bool context_holds_table(const conv_context *context) {
    return context != nullptr && context->table != nullptr && context->table->image != nullptr;
}

}  // namespace

namespace dadeze {

int create_context(const char *table_name, uint32_t map_irv, uint32_t subst_mode, uint16_t ucs_subst,
                   const unsigned char *subchar, uint32_t path_flag, uint32_t tilde_flag, uint32_t all_flag,
                   conv_context **context_out) {
    *context_out = nullptr;
    if (table_name == nullptr) {
        errno = EINVAL;
        return ST_OTHER;
    }
    char path[PATH_LIMIT + 1];
    int status = resolve_table_path(table_name, path);
    if (status != ST_OK) return status;
    table_node *node = nullptr;
    status = acquire_table(path, &node);
    if (status != ST_OK) return status;
    // The first open of a table builds the engines' derived forms of it; a table without them
    // still converts, through the per-character rules alone.
    attach_engine_tables(node);

    auto *context = static_cast<conv_context *>(std::calloc(1, sizeof(conv_context)));
    if (context == nullptr) {
        release_table(node);
        errno = ENOMEM;
        return ST_RESOURCE;
    }
    // Every field an engine reads is defined before the one-unit conversion of U+001A, which runs
    // with map_irv off so that the table alone decides.
    context->table = node;
    context->table_type = table_type(node->image);
    context->shift_state = 0;
    context->map_irv = 0;
    context->subst_mode = SUB_NONE;
    context->ucs_subst = ucs_subst;
    context->path_flag = path_flag;
    context->tilde_flag = tilde_flag;
    context->all_flag = all_flag;

    unsigned char bytes[SUBCHAR_ROOM];
    size_t length = 0;
    status = settle_subchar(context, subchar, bytes, &length);
    if (status != ST_OK) {
        if (substitutes_from_ucs(subst_mode)) {
            release_table(node);
            std::free(context);
            errno = EINVAL;
            return status;
        }
        length = 0;  // the converter opens without substitution bytes
    }
    std::memcpy(context->subchar, bytes, length);
    context->subchar_len = static_cast<uint32_t>(length);
    context->map_irv = map_irv;
    context->subst_mode = subst_mode;
    *context_out = context;
    return ST_OK;
}

// The reference count is judged by release_table under the cache's lock, not read here, so that
// opens and closes on other threads do not race with this check.
int close_context(conv_context *context) {
    if (!context_holds_table(context)) {
        errno = EBADF;
        return 1;
    }
    int released = release_table(context->table);
    std::free(context);
    return released;
}

}  // namespace dadeze

DZ_EXPORT module_descriptor *instantiate(void) {
    // Written only when a host changed them, so that concurrent calls do not race on the record.
    restore(the_descriptor.type_id, uint16_t{DZ_TYPE_ID});
    restore(the_descriptor.magic, uint16_t{DZ_MAGIC});
    restore(the_descriptor.version, uint32_t{DZ_VERSION});
    restore(the_descriptor.size, uint32_t{sizeof(module_descriptor)});
    restore(the_descriptor.init, dz_init_fn{_iconv_init});
    restore(the_descriptor.exec, dz_exec_fn{nullptr});
    restore(the_descriptor.close, dz_close_fn{_iconv_close});
    return &the_descriptor;
}

DZ_EXPORT converter_handle *_iconv_init(module_descriptor *desc, const char *name, const char *from_name) {
    if (desc == nullptr) {
        errno = EINVAL;
        return FAILED_OPEN;
    }
    dadeze::option_values values;
    dadeze::option_record records[dadeze::OPTION_COUNT + 1];
    dadeze::build_option_list(&values, records);

    if (name == nullptr) name = "";
    const char *at = std::strchr(name, '@');
    const size_t code_set_length = at != nullptr ? static_cast<size_t>(at - name) : std::strlen(name);
    const char *modifier_text = at != nullptr ? at : "";
    const bool to_ucs = from_name != nullptr && from_name[0] != '\0';
    if (!to_ucs && code_set_length == 0) return failed_open(desc, EINVAL);
    if (dadeze::parse_modifiers(modifier_text, records) < 0) return failed_open(desc, EINVAL);
    // Only the bytes before the first zero count; the last byte of the text is always a zero.
    values.subchar.bytes[dadeze::SUBCHAR_VALUE_TEXT - 1] = 0;

    auto *handle = static_cast<converter_handle *>(std::calloc(1, sizeof(converter_handle)));
    if (handle == nullptr) return failed_open(desc, ENOMEM);

    // The table name is from_name, or the code-set part of name (a copy when modifiers follow).
    char *code_set_copy = nullptr;
    const char *table_name = to_ucs ? from_name : name;
    if (!to_ucs && at != nullptr) {
        code_set_copy = static_cast<char *>(std::malloc(code_set_length + 1));
        if (code_set_copy == nullptr) {
            std::free(handle);
            return failed_open(desc, ENOMEM);
        }
        std::memcpy(code_set_copy, name, code_set_length);
        code_set_copy[code_set_length] = '\0';
        table_name = code_set_copy;
    }
    conv_context *context = nullptr;
    int status =
        dadeze::create_context(table_name, static_cast<uint32_t>(values.map), static_cast<uint32_t>(values.sub),
                               dadeze::UCS_SUBST, values.subchar.bytes, static_cast<uint32_t>(values.path),
                               static_cast<uint32_t>(values.tilde), static_cast<uint32_t>(values.all), &context);
    std::free(code_set_copy);
    if (status != dadeze::ST_OK) {
        int number = errno;
        std::free(handle);
        return failed_open(desc, number);
    }

    handle->desc.type_id = desc->type_id;
    handle->desc.magic = desc->magic;
    handle->desc.version = desc->version;
    handle->desc.size = desc->size;
    handle->desc.init = desc->init;
    handle->desc.exec = to_ucs ? _iconv_to_ucs : _iconv_from_ucs;
    handle->desc.close = desc->close;
    handle->desc.error = std::atomic_ref<int32_t>(desc->error).load(std::memory_order_relaxed);
    handle->uconv_from_ucs = _uconv_from_ucs;
    handle->uconv_to_ucs = _uconv_to_ucs;
    handle->context = context;
    handle->from_ucs_order = values.endian.first;
    handle->to_ucs_order = values.endian.second;
    store_error(desc, errno);
    return handle;
}

DZ_EXPORT int _iconv_close(converter_handle *h) {
    if (h == nullptr || h == FAILED_OPEN) {
        errno = EBADF;
        return -1;
    }
    auto *context = static_cast<conv_context *>(h->context);
    // A context that close_context refuses is freed here all the same; the close still fails.
    const bool held = context_holds_table(context);
    int closed = dadeze::close_context(context);
    if (!held) std::free(context);
    std::free(h);
    if (closed != 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

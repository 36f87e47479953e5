// The per-converter state that every engine reads, the substitution modes, and the open and
// close of a conversion context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tables/table_store.h"

namespace dadeze {

inline constexpr uint32_t SUB_NONE = 0;
inline constexpr uint32_t SUB_TO_UCS = 1;
inline constexpr uint32_t SUB_FROM_UCS = 2;  // the default
inline constexpr uint32_t SUB_BOTH = 3;

inline constexpr bool substitutes_from_ucs(uint32_t mode) { return mode == SUB_FROM_UCS || mode == SUB_BOTH; }
inline constexpr bool substitutes_to_ucs(uint32_t mode) { return mode == SUB_TO_UCS || mode == SUB_BOTH; }

inline constexpr size_t SUBCHAR_ROOM = 32;
inline constexpr uint16_t UCS_SUBST = 0x001A;

struct conv_context {
    table_node *table;      // shared table; the context holds one reference
    uint16_t table_type;    // copy of the header's type
    uint32_t shift_state;   // 1 while a stateful converter is in double-byte mode
    uint32_t map_irv;
    uint32_t subst_mode;
    uint16_t ucs_subst;
    unsigned char subchar[SUBCHAR_ROOM];
    int32_t subchar_len;    // 0: the converter has no substitution bytes
    uint32_t path_flag;
    uint32_t tilde_flag;
    uint32_t all_flag;
};

// Resolves and acquires the table, settles the substitution bytes and hands out a new context.
// subchar is NUL-terminated (empty: none given). Returns an ST_* status with errno set on failure.
int create_context(const char *table_name, uint32_t map_irv, uint32_t subst_mode, uint16_t ucs_subst,
                   const unsigned char *subchar, uint32_t path_flag, uint32_t tilde_flag, uint32_t all_flag,
                   conv_context **context_out);
// Releases the table reference and frees the context: 0, or non-zero with errno EBADF.
int close_context(conv_context *context);

}  // namespace dadeze

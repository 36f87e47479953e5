// The open and close of a conversion context (the record itself is in engines/engine.h, beside the
// engines that read it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engines/engine.h"

namespace dadeze {

// Resolves and acquires the table, settles the substitution bytes and hands out a new context.
// subchar is NUL-terminated (empty: none given). Returns an ST_* status with errno set on failure.
int create_context(const char *table_name, uint32_t map_irv, uint32_t subst_mode, uint16_t ucs_subst,
                   const unsigned char *subchar, uint32_t path_flag, uint32_t tilde_flag, uint32_t all_flag,
                   conv_context **context_out);
// Releases the table reference and frees the context: 0, or non-zero with errno EBADF.
int close_context(conv_context *context);

}  // namespace dadeze

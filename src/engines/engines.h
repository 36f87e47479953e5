// The eight engines, one from-UCS and one to-UCS per table type, all of the engine signature in
// interface/conversion.h, and the shift reset of the stateful type.
#pragma once

#include "interface/conversion.h"

namespace dadeze {

int sbcs_from_ucs(conv_context *, const unsigned char *, size_t *, unsigned char *, size_t *, size_t *);
int sbcs_to_ucs(conv_context *, const unsigned char *, size_t *, unsigned char *, size_t *, size_t *);
int dbcs_from_ucs(conv_context *, const unsigned char *, size_t *, unsigned char *, size_t *, size_t *);
int dbcs_to_ucs(conv_context *, const unsigned char *, size_t *, unsigned char *, size_t *, size_t *);
int mbcs_from_ucs(conv_context *, const unsigned char *, size_t *, unsigned char *, size_t *, size_t *);
int mbcs_to_ucs(conv_context *, const unsigned char *, size_t *, unsigned char *, size_t *, size_t *);
int sosi_from_ucs(conv_context *, const unsigned char *, size_t *, unsigned char *, size_t *, size_t *);
int sosi_to_ucs(conv_context *, const unsigned char *, size_t *, unsigned char *, size_t *, size_t *);

inline constexpr unsigned char SHIFT_OUT = 0x0E;
inline constexpr unsigned char SHIFT_IN = 0x0F;
inline constexpr int DIRECTION_TO_UCS = 0;
inline constexpr int DIRECTION_FROM_UCS = 1;

// Closes the double-byte mode of a stateful converter; from UCS with output given it writes SI.
// 0, or -1 with errno EBADF (no context) or E2BIG (no room for SI; the state stays).
int reset_shift(conv_context *context, unsigned char **outbuf, size_t *outleft, int direction);

}  // namespace dadeze

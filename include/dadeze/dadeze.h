/* dadeze: a loadable code-set converter module between UCS-2 and byte-oriented code sets.
 *
 * A host loads libdadeze.so, calls instantiate() for the module descriptor, opens converters
 * through the descriptor's init entry, converts through the handle's entries and closes through
 * the descriptor's close entry. This header compiles as C and as C++. dadeze(3) is the manual.
 *
 * Error numbers are the platform's errno values. Every failure sets errno to the number it
 * reports, so a host may always read errno.
 *
 * Threads:
 * - instantiate, init and close may run on any number of threads at once, also through one
 *   descriptor. Every open writes the descriptor's `error`; with opens on several threads that
 *   field holds some thread's last number, so read errno (each thread's own) instead.
 * - Converters on different handles may convert at the same time, also when they share a table:
 *   a table is read-only once loaded, shared through a process-wide cache guarded by a lock, and
 *   kept until the process ends. Conversion takes no lock.
 * - One handle holds the state of one conversion (the shift state of a stateful table): its
 *   entries must not run on two threads at once, and close must not run while one of them does.
 * - Opens read LOCPATH with getenv: do not change the environment while another thread opens.
 *
 * Tables: init finds the table NAME as <element>/zoruconvTab/NAME along the ";"-separated
 * elements of LOCPATH (an empty element is "."), then in the default directory /usr/nls/loc/ (a
 * build setting); where that file does not exist, the element's alias list
 * <element>/zoruconvTab/dadeze.lst may name another file there. A table file must be a regular
 * file; it is checked whole before it is used. */
#ifndef DADEZE_DADEZE_H
#define DADEZE_DADEZE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct module_descriptor module_descriptor;
typedef struct converter_handle converter_handle;
typedef converter_handle *(*dz_init_fn)(module_descriptor *desc, const char *name, const char *from_name);
typedef size_t (*dz_exec_fn)(converter_handle *h, const unsigned char **inbuf, size_t *inleft,
                             unsigned char **outbuf, size_t *outleft);
typedef int (*dz_close_fn)(converter_handle *h);
typedef int (*dz_uconv_from_fn)(converter_handle *h, const uint16_t **inbuf, size_t *inleft,
                                unsigned char **outbuf, size_t *outleft, int *subst_count);
typedef int (*dz_uconv_to_fn)(converter_handle *h, const unsigned char **inbuf, size_t *inleft,
                              uint16_t **outbuf, size_t *outleft, int *subst_count);

/* The module descriptor that instantiate() returns; one per process. type_id, magic, version and
 * size identify the module (DZ_TYPE_ID, DZ_MAGIC, DZ_VERSION, sizeof); init and close are the open
 * and close entries; exec is null here (a handle's copy names its direction's entry); error is
 * the error number of the last open through this descriptor. */
struct module_descriptor {
    uint16_t type_id;   uint16_t magic;   uint32_t version;   uint32_t size;  /* size = sizeof(module_descriptor) */
    dz_init_fn init;    dz_exec_fn exec;  dz_close_fn close;  int32_t error;
};
/* An open converter. desc is a copy of the descriptor at the open, with desc.exec set to
 * _iconv_from_ucs or _iconv_to_ucs by the direction, and desc.error written by the plain pair.
 * from_ucs_order and to_ucs_order are the byte orders of the UCS-2 side of the plain pair (the
 * endian= modifier): DZ_ORDER_SYSTEM (machine order), DZ_ORDER_BIG, DZ_ORDER_LITTLE. Both pairs
 * swap the two bytes of each unit exactly when a marker names the order that is not the
 * machine's; with the default markers the counting pair's uint16_t units are plain values. */
struct converter_handle {
    module_descriptor desc;                 /* copied from the descriptor; desc.exec set by direction */
    dz_uconv_from_fn uconv_from_ucs;  dz_uconv_to_fn uconv_to_ucs;
    void *context;                          /* the conv_context, opaque to hosts */
    uint32_t from_ucs_order;          uint32_t to_ucs_order;
};

/* Descriptor constants. */
#define DZ_TYPE_ID 10
#define DZ_MAGIC 0x4C43
#define DZ_VERSION 0x34000001u

/* Byte-order markers of the handle (from_ucs_order, to_ucs_order). */
#define DZ_ORDER_SYSTEM 0u
#define DZ_ORDER_BIG 0xFFFEu
#define DZ_ORDER_LITTLE 0xFEFFu

/* The seven exported entries. */

/* The module descriptor, filled again with its constants should a host have changed them. Never
 * fails. */
module_descriptor *instantiate(void);

/* Opens a converter (the descriptor's init). name is "CODESET" or "CODESET@modifiers", the
 * modifiers a comma-separated list of key=value items, each key at most once:
 *   map=irv|none        irv: bytes 0x00-0x7F of single-byte characters are U+0000-U+007F
 *   sub=no|to-ucs|from-ucs|yes   which directions substitute (default from-ucs)
 *   subchar=TEXT or \xHH...\dNNN...   substitution bytes, shorter than 2 bytes for a
 *                       single-byte table, 3 for a double-byte or stateful one, 32 for a
 *                       multi-byte one
 *   endian=big|little|system[:big|little|system]   from_ucs_order[:to_ucs_order]
 *   path=yes|no, tilde=yes|no, all=yes|no   keep 0x5C, 0x7E or both as themselves
 * from_name null or empty: a converter from UCS-2 into the table CODESET (desc.exec is
 * _iconv_from_ucs). from_name non-empty: a converter from the table from_name into UCS-2
 * (desc.exec is _iconv_to_ucs); the code-set part of name is then not used, only its modifiers.
 * Default substitution: from UCS, a character the table cannot map becomes the substitution
 * bytes: subchar= when given, else the table's default bytes, else the bytes the table maps
 * U+001A to. To UCS nothing is substituted unless sub=to-ucs or sub=yes asks; then an unmappable
 * character becomes U+001A.
 * Result: the handle, desc->error then holding errno as the open leaves it (a successful open
 * does not change errno); or (converter_handle *)-1 with the error number in
 * desc->error and errno: EINVAL bad modifiers, an empty name, a table that is not found, not a
 * regular file or fails the checks, or substitution from UCS asked for a table whose substitution
 * bytes cannot be settled; E2BIG a name too long for a path (260 characters); ENOMEM no memory;
 * or what the platform reported opening the table file (ENOENT, EACCES, ...). desc null: -1 with
 * errno EINVAL. */
converter_handle *_iconv_init(module_descriptor *desc, const char *name, const char *from_name);

/* Closes a converter and frees the handle (also when it returns -1). 0; or -1 with errno EBADF
 * for a null or all-ones handle, or a handle whose table reference is not the module's. */
int _iconv_close(converter_handle *h);

/* The plain pair: bytes on both sides, UCS-2 as byte pairs in from_ucs_order / to_ucs_order
 * (at any alignment). Converts from *inbuf (*inleft bytes) into *outbuf (*outleft bytes),
 * advancing both pointers and lowering both counts by what was consumed and produced, also when
 * it stops early: the pointers then stand at the character it stopped at.
 * Result: the number of substitutions made; or (size_t)-1 with the error number in errno and in
 * h->desc.error:
 *   E2BIG   the output has no room for the next character
 *   EILSEQ  a character that cannot be converted and is not substituted, or malformed input
 *   EINVAL  the input ends inside a character (to UCS), or an odd last byte (from UCS; *inleft
 *           stays 1)
 *   EBADF   a bad handle or a null pointer where a buffer was needed
 *   ENOMEM  no memory for the byte-swapped copy of the input
 * inbuf null: closes the shift state instead (a stateful converter from UCS writes SI when it is
 * in double-byte mode); 0, or (size_t)-1 with E2BIG when *outleft is 0 and an SI is due. */
size_t _iconv_from_ucs(converter_handle *h, const unsigned char **inbuf, size_t *inleft,
                       unsigned char **outbuf, size_t *outleft);
size_t _iconv_to_ucs(converter_handle *h, const unsigned char **inbuf, size_t *inleft,
                     unsigned char **outbuf, size_t *outleft);

/* The counting pair: UCS-2 as uint16_t units, counted in units (*inleft of _uconv_from_ucs,
 * *outleft of _uconv_to_ucs); the byte side in bytes. Pointers and counts move as in the plain
 * pair, also when it stops early, and *subst_count receives the substitutions of the call
 * (INT_MAX when more), also when it stops early.
 * Result: 0, or the error number itself (also in errno): E2BIG, EILSEQ, EINVAL (input ends
 * inside a character), EBADF (bad handle, null inleft, outleft or subst_count, or a null output
 * with room), ENOMEM. h->desc.error is not written.
 * Measuring: with *outleft 0 nothing is written and nothing advances; *outleft receives the size
 * the whole input converts to, in bytes (from UCS) or bytes of UCS-2 (to UCS). A single-byte
 * table does not measure: it answers E2BIG, as for an output without room.
 * inbuf or *inbuf null: closes the shift state as in the plain pair; 0, or -1 with errno E2BIG
 * when an SI is due and there is no room. */
int _uconv_from_ucs(converter_handle *h, const uint16_t **inbuf, size_t *inleft,
                    unsigned char **outbuf, size_t *outleft, int *subst_count);
int _uconv_to_ucs(converter_handle *h, const unsigned char **inbuf, size_t *inleft,
                  uint16_t **outbuf, size_t *outleft, int *subst_count);

#ifdef __cplusplus
}
#endif

#endif

/* dadeze: a loadable code-set converter module between UCS-2 and byte-oriented code sets.
 *
 * A host loads libdadeze.so, calls instantiate() for the module descriptor, opens converters
 * through the descriptor's init entry, converts through the handle's entries and closes through
 * the descriptor's close entry. This header compiles as C and as C++. */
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

struct module_descriptor {
    uint16_t type_id;   uint16_t magic;   uint32_t version;   uint32_t size;  /* size = sizeof(module_descriptor) */
    dz_init_fn init;    dz_exec_fn exec;  dz_close_fn close;  int32_t error;
};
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
module_descriptor *instantiate(void);
converter_handle *_iconv_init(module_descriptor *desc, const char *name, const char *from_name);
int _iconv_close(converter_handle *h);
size_t _iconv_from_ucs(converter_handle *h, const unsigned char **inbuf, size_t *inleft,
                       unsigned char **outbuf, size_t *outleft);
size_t _iconv_to_ucs(converter_handle *h, const unsigned char **inbuf, size_t *inleft,
                     unsigned char **outbuf, size_t *outleft);
int _uconv_from_ucs(converter_handle *h, const uint16_t **inbuf, size_t *inleft,
                    unsigned char **outbuf, size_t *outleft, int *subst_count);
int _uconv_to_ucs(converter_handle *h, const unsigned char **inbuf, size_t *inleft,
                  uint16_t **outbuf, size_t *outleft, int *subst_count);

#ifdef __cplusplus
}
#endif

#endif

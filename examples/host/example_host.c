/* A minimal host: converts a short UCS-2 text into the code set named on the command line and
 * back, through the module's descriptor and handle entries, and prints the bytes.
 * Usage: example_host CODESET  (tables come from LOCPATH, else from the installed set, which the
 * installed module searches by default). */
#include <dadeze/dadeze.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CODESET\n", argv[0]);
        return 2;
    }
    module_descriptor *desc = instantiate();
    converter_handle *to_set = desc->init(desc, argv[1], NULL);
    if (to_set == (converter_handle *)-1) {
        fprintf(stderr, "cannot open %s: error %d\n", argv[1], desc->error);
        return 1;
    }
    const uint16_t text[] = {'H', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd'};
    const size_t units = sizeof text / sizeof text[0];
    unsigned char bytes[64];
    const unsigned char *in = (const unsigned char *)text;
    size_t inleft = sizeof text, outleft = sizeof bytes;
    unsigned char *out = bytes;
    size_t subst = to_set->desc.exec(to_set, &in, &inleft, &out, &outleft);
    if (subst == (size_t)-1 || to_set->desc.exec(to_set, NULL, NULL, &out, &outleft) == (size_t)-1) {
        fprintf(stderr, "conversion failed: error %d\n", to_set->desc.error);
        return 1;
    }
    size_t length = (size_t)(out - bytes);
    printf("%s:", argv[1]);
    for (size_t i = 0; i < length; ++i) printf(" %02X", bytes[i]);
    printf("\n");

    /* And back through the counting entry, which takes UCS-2 units in machine order. */
    uint16_t back[64];
    const unsigned char *bin = bytes;
    uint16_t *bout = back;
    size_t bleft = length, units_left = 64;
    int substitutions = 0;
    int rc = to_set->uconv_to_ucs(to_set, &bin, &bleft, &bout, &units_left, &substitutions);
    int same = rc == 0 && (size_t)(bout - back) == units && memcmp(back, text, sizeof text) == 0;
    printf("round trip: %s\n", same ? "identical" : "different");
    desc->close(to_set);
    return same ? 0 : 1;
}

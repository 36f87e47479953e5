/* The public header must compile as C; the record sizes are what hosts rely on. */
#include "dadeze/dadeze.h"

#include <stdio.h>

int main(void) {
    module_descriptor d;
    converter_handle h;
    (void)d;
    (void)h;
    if (sizeof(void *) == 8 && (sizeof(module_descriptor) != 48 || sizeof(converter_handle) != 80)) {
        printf("unexpected record sizes %zu %zu\n", sizeof(module_descriptor), sizeof(converter_handle));
        return 1;
    }
    return 0;
}

// Configure-time check of the default set's ICU sources: prints each argument that names a
// converter of the ICU library this build links, one per line.
#include <unicode/ucnv.h>

#include <cstdio>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        UErrorCode status = U_ZERO_ERROR;
        UConverter *cnv = ucnv_open(argv[i], &status);
        if (U_SUCCESS(status) && cnv != nullptr) std::printf("%s\n", argv[i]);
        if (cnv != nullptr) ucnv_close(cnv);
    }
    return 0;
}

// Arbitrary bytes as a table file: the load checks must refuse every image that an engine could
// read outside of, and an accepted image must convert any input through all four entries without
// reading or writing outside a buffer.
//
// Accepted images are converted over an in-memory converter handle: the table cache keys by path
// and keeps every node, so opening a new accepted file per input would grow it without bound (and
// one path reused would serve the first image for ever). A refused image never enters the cache,
// so each refused one is also written as a table file on the search path and opened through the
// open entry, which must refuse it as well: the file layer and the load agree with the checks.
//
// Input: byte 0 bit 0 set = repair the header (image_size, magic, version and the type from byte 1)
// so that the body checks are reached; the rest is the image, and its tail doubles as text.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dadeze/dadeze.h"
#include "support/engine_driver.h"
#include "tables/table_format.h"
#include "tables/table_store.h"

namespace {

std::string g_table_file;  // <temporary directory>/zoruconvTab/fuzz-table, on LOCPATH

void remove_table_directory() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(g_table_file).parent_path().parent_path(), ignored);
}

// Writes the bytes as the table file and opens it: the open must fail, with an error number.
void open_refused_file(const uint8_t *bytes, size_t size) {
    {
        std::ofstream out(g_table_file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes), static_cast<std::streamsize>(size));
    }
    module_descriptor *desc = instantiate();
    errno = 0;
    converter_handle *h = desc->init(desc, "fuzz-table", nullptr);
    if (h != reinterpret_cast<converter_handle *>(~uintptr_t{0})) {
        std::fprintf(stderr, "an image that the checks refuse opened from a file\n");
        __builtin_trap();
    }
    if (errno == 0) {
        std::fprintf(stderr, "a refused open left errno 0\n");
        __builtin_trap();
    }
}

void convert_all_ways(converter_handle *h, const uint8_t *text, size_t size, size_t room) {
    std::vector<unsigned char> out(room + 1);
    {
        const unsigned char *in = text;
        size_t inleft = size, outleft = room;
        unsigned char *op = out.data();
        _iconv_from_ucs(h, &in, &inleft, &op, &outleft);
        _iconv_from_ucs(h, nullptr, nullptr, &op, &outleft);
    }
    {
        const unsigned char *in = text;
        size_t inleft = size, outleft = room;
        unsigned char *op = out.data();
        _iconv_to_ucs(h, &in, &inleft, &op, &outleft);
    }
    std::vector<uint16_t> units(size / 2 + 1), uout(room + 1);
    std::memcpy(units.data(), text, size & ~size_t{1});
    for (size_t measuring = 0; measuring < 2; ++measuring) {
        int subst = 0;
        const uint16_t *uin = units.data();
        size_t inleft = size / 2, outleft = measuring ? 0 : room;
        unsigned char *op = out.data();
        _uconv_from_ucs(h, &uin, &inleft, &op, &outleft, &subst);
        const unsigned char *bin = text;
        size_t binleft = size;
        uint16_t *uop = uout.data();
        outleft = measuring ? 0 : room;
        _uconv_to_ucs(h, &bin, &binleft, measuring ? nullptr : &uop, &outleft, &subst);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string pattern = (std::filesystem::temp_directory_path() / "dadeze-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    std::filesystem::create_directory(pattern + "/zoruconvTab");
    g_table_file = pattern + "/zoruconvTab/fuzz-table";
    setenv("LOCPATH", pattern.c_str(), 1);
    std::atexit(remove_table_directory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    bool repair = data[0] & 1;
    uint16_t type = static_cast<uint16_t>(1 + data[1] % 4);
    dadeze::testing::memory_table table;
    table.image.assign(data + 2, data + size);
    if (repair && table.image.size() >= dadeze::HEADER_SIZE) {
        unsigned char *img = table.image.data();
        dadeze::write_u32(img + dadeze::OFF_IMAGE_SIZE, static_cast<uint32_t>(table.image.size()));
        dadeze::write_u16(img + dadeze::OFF_TABLE_MAGIC, dadeze::TABLE_MAGIC);
        dadeze::write_u16(img + dadeze::OFF_FORMAT_VERSION, dadeze::FORMAT_VERSION);
        dadeze::write_u16(img + dadeze::OFF_TABLE_TYPE, type);
    }
    // Exact-size copy: a read past the image is caught by AddressSanitizer.
    table.image.shrink_to_fit();
    if (!dadeze::validate_table_image(table.image.data(), table.image.size())) {
        // The file load checks the first image_size bytes; open only what those checks refuse too.
        const size_t n = table.image.size();
        // (When they are all the bytes, they were just refused.)
        const size_t declared = n >= dadeze::HEADER_SIZE ? dadeze::image_size(table.image.data()) : n;
        if (declared >= n || !dadeze::validate_table_image(table.image.data(), declared))
            open_refused_file(table.image.data(), n);
        return 0;
    }
    // Checked just now: the context takes it as checked (its trail bytes and derived tables follow).
    dadeze::testing::note_checked_image(table);

    dadeze::testing::context_options options;
    options.subst_mode = data[0] >> 1 & 3;
    options.map_irv = data[0] >> 3 & 1;
    options.path_flag = data[0] >> 4 & 1;
    options.tilde_flag = data[0] >> 5 & 1;
    options.all_flag = data[0] >> 6 & 1;
    dadeze::conv_context context = dadeze::testing::make_context(table, options);
    converter_handle handle{};
    handle.context = &context;
    handle.from_ucs_order = data[0] & 0x80 ? DZ_ORDER_BIG : DZ_ORDER_SYSTEM;
    size_t text_size = std::min<size_t>(size, 512);
    const uint8_t *text = data + size - text_size;
    convert_all_ways(&handle, text, text_size, 4 * text_size + 64);
    convert_all_ways(&handle, text, text_size, 3);
    return 0;
}

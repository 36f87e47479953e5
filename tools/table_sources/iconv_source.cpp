#include "table_sources/iconv_source.h"

namespace dadeze::sources {

bool read_iconv_code_set(const std::string &, std::optional<uint16_t>, build::code_set_description *,
                         std::string *error) {
    *error = "not yet available";
    return false;
}

}  // namespace dadeze::sources

// native on arbitrary manifest paths: the result always lies inside the
// client folder, as the system will see it (no NUL byte cuts it short), and
// no piece of it is empty, ".", ".." or holds ':', '/' or '\'.
#include <algorithm>
#include <cstring>

#include "check.hpp"
#include "updater/native.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static const std::filesystem::path client = "/srv/cliente";
    const std::filesystem::path got = quorvin_lib::updater::native(client, fuzz_text(data, size));
    FUZZ_CHECK(std::strlen(got.c_str()) == got.native().size());
    const std::string& s = got.native();
    FUZZ_CHECK(s.starts_with(client.native()));
    std::string_view rest = std::string_view(s).substr(client.native().size());
    while (!rest.empty()) {
        FUZZ_CHECK(rest.front() == '/');
        rest.remove_prefix(1);
        const std::size_t end = std::min(rest.find('/'), rest.size());
        const std::string_view piece = rest.substr(0, end);
        FUZZ_CHECK(!piece.empty() && piece != "." && piece != "..");
        FUZZ_CHECK(piece.find_first_of(":\\") == std::string_view::npos);
        rest.remove_prefix(end);
    }
    return 0;
}

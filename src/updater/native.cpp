#include "updater/native.hpp"

namespace quorvin_lib::updater {

namespace {

template <typename Use>
void for_each_piece(std::string_view manifest_path, Use use) {
    std::size_t start = 0;
    while (start <= manifest_path.size()) {
        std::size_t end = manifest_path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = manifest_path.size();
        std::string_view piece = manifest_path.substr(start, end - start);
        // A NUL byte (a manifest may write one as \u0000) ends the name for
        // every system call, so "..\0" would reach the folder above: such a
        // piece is no name and is dropped like one that holds a ':'.
        bool usable = !piece.empty() && piece != "." && piece != ".." &&
                      piece.find_first_of(std::string_view(":\0", 2)) == std::string_view::npos;
        if (usable) use(piece);
        start = end + 1;
    }
}

}  // namespace

std::filesystem::path native(const std::filesystem::path& client_dir, std::string_view manifest_path) {
    std::string out = client_dir.native();
    const std::size_t folder = out.size();
    append_native(out, manifest_path);
    if (out.size() == folder) return client_dir;
    return std::filesystem::path(std::move(out));
}

void append_native(std::string& out, std::string_view manifest_path) {
    for_each_piece(manifest_path, [&](std::string_view piece) {
        if (!out.empty() && out.back() != '/') out += '/';
        out += piece;
    });
}

std::vector<std::string_view> native_pieces(std::string_view manifest_path) {
    std::vector<std::string_view> out;
    for_each_piece(manifest_path, [&](std::string_view piece) { out.push_back(piece); });
    return out;
}

}  // namespace quorvin_lib::updater

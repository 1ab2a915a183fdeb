// Writes each PNG image of an icon file as <out>/<size>x<size>.png, so the
// desktop's icon theme gets every size the Windows icon has from the one
// source the Windows resources use.
//   ico_split <icon.ico> <out-folder>
// Fails on anything but a square PNG-compressed image, since a BMP entry
// cannot be installed as a theme icon as it is.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "ico_split: %s\n", what.c_str());
    std::exit(1);
}

std::uint32_t le(const std::string& d, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
    return v;
}

std::uint32_t be32(const std::string& d, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) die("usage: ico_split <icon.ico> <out-folder>");
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) die(std::string("cannot read ") + argv[1]);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < 6 || le(data, 0, 2) != 0 || le(data, 2, 2) != 1) die("not an icon file");
    std::size_t count = le(data, 4, 2);
    if (data.size() < 6 + 16 * count) die("icon directory cut short");

    std::filesystem::path out = argv[2];
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    if (ec) die("cannot create " + out.string() + ": " + ec.message());

    constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";
    std::set<std::uint32_t> seen;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t entry = 6 + 16 * i;
        std::size_t size = le(data, entry + 8, 4), offset = le(data, entry + 12, 4);
        if (offset > data.size() || size > data.size() - offset) die("image " + std::to_string(i) + " lies outside the file");
        std::string image = data.substr(offset, size);
        // The PNG header holds the real size (the directory says 0 for 256).
        if (image.size() < 24 || std::string_view(image).substr(0, 8) != png_signature) {
            die("image " + std::to_string(i) + " is not a PNG");
        }
        std::uint32_t width = be32(image, 16), height = be32(image, 20);
        if (width != height || width == 0) die("image " + std::to_string(i) + " is not square");
        if (!seen.insert(width).second) die("two images of " + std::to_string(width) + " pixels");
        auto target = out / (std::to_string(width) + "x" + std::to_string(width) + ".png");
        std::ofstream file(target, std::ios::binary | std::ios::trunc);
        file.write(image.data(), static_cast<std::streamsize>(image.size()));
        if (!file.flush()) die("cannot write " + target.string());
    }
    if (seen.empty()) die("the icon file holds no image");
    return 0;
}

/*
 * Finds the first 16-by-16 entry in an icon file's directory, requires it to be stored as PNG, and
 * decodes it with libpng's simplified API into 1024 RGBA bytes. emit_icon_array writes such bytes
 * as a constexpr array in generated source.
 */
#include "icon.hpp"

#include <png.h>

#include <cstddef>
#include <cstdint>

#include "strict.hpp"

namespace gen_context {

namespace {

// Builds a little-endian value from size bytes, highest byte first: 0x06 0x00 with size 2 gives 6.
// It does no bounds check, so callers check the file's length first.
std::uint32_t le(const std::string& bytes, std::size_t at, int size) {
    std::uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

}  // namespace

// The first 16-by-16 image of an icon file, decoded to RGBA rows from the top.
std::vector<unsigned char> icon_rgba16(const std::string& path) {
    std::string ico = read_file(path);
    // The header is a zero reserved field, type 1 and the image count. Each 16-byte entry from
    // offset 6 holds width and height in its first two bytes, the size at byte 8 and the offset at
    // byte 12.
    if (ico.size() < 6 || le(ico, 0, 2) != 0 || le(ico, 2, 2) != 1) fail(path, "not an icon file");
    std::uint32_t count = le(ico, 4, 2);
    if (ico.size() < 6 + 16 * std::size_t{count}) fail(path, "its image directory is cut short");
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t entry = 6 + 16 * std::size_t{i};
        if (static_cast<unsigned char>(ico[entry]) != 16 || static_cast<unsigned char>(ico[entry + 1]) != 16) continue;
        std::uint32_t size = le(ico, entry + 8, 4), offset = le(ico, entry + 12, 4);
        // Compares size with the space left after offset instead of adding the two, so a huge size
        // cannot wrap around.
        if (offset > ico.size() || size > ico.size() - offset) fail(path, "its 16-pixel image lies outside the file");
        std::string png = ico.substr(offset, size);
        if (!png.starts_with("\x89PNG\r\n\x1a\n")) fail(path, "its 16-pixel image is not stored as PNG");

        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
            fail(path, std::string("its 16-pixel PNG does not decode: ") + image.message);
        if (image.width != 16 || image.height != 16) {
            png_image_free(&image);
            fail(path, "its directory says 16 by 16, but the PNG is " + std::to_string(image.width) + " by " +
                           std::to_string(image.height));
        }
        image.format = PNG_FORMAT_RGBA;
        // 16 * 16 * 4 = 1024 bytes. A row stride of 0 in the next call packs the rows contiguously
        // from the top.
        std::vector<unsigned char> rgba(PNG_IMAGE_SIZE(image));
        if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
            fail(path, std::string("its 16-pixel PNG does not decode: ") + image.message);
        return rgba;
    }
    fail(path, "holds no 16-by-16 image");
}

void emit_icon_array(std::ostringstream& out, const std::vector<unsigned char>& rgba) {
    out << "// The 16-pixel image of the application icon, RGBA rows from the top.\n"
        << "constexpr std::array<std::uint8_t, " << rgba.size() << "> default_window_icon{";
    // Sixteen values per line; unsigned{} prints each byte as a number rather than a character.
    for (std::size_t i = 0; i < rgba.size(); ++i) out << (i % 16 == 0 ? "\n    " : " ") << unsigned{rgba[i]} << ",";
    out << "\n};\n";
}

}  // namespace gen_context

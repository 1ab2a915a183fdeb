// minisign public keys and signatures, checked with libsodium.
#include <sodium.h>

#include <cstring>

#include "framework/updater.hpp"

namespace framework::updater {

namespace {

// Decoded sizes of the base64 lines, 42 and 74 bytes. The readers below split them at offset 2
// (key id) and offset 10 (the key or the signature).
constexpr std::size_t KEY_LINE_BYTES = 2 + 8 + 32;  // algorithm, key id, Ed25519 key
constexpr std::size_t SIG_LINE_BYTES = 2 + 8 + 64;  // algorithm, key id, signature
constexpr std::string_view UNTRUSTED = "untrusted comment: ";
constexpr std::string_view TRUSTED = "trusted comment: ";

// sodium_init runs once, on first use, and its result is kept for every later call. base64_decode
// and verify refuse to work if it failed.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The file's lines, without their line ends; a last empty line (after the
// final line end) is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // Once a text ending in "\n" has been consumed, the loop stops, so "a\nb\n" gives two lines,
    // not three.
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        // Stripping "\r" lets files with CRLF line ends read the same as LF files.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Anything that does not decode to exactly size bytes is refused, so the fixed offsets used later
// stay inside the buffer.
std::optional<std::string> decode_exact(std::string_view text, std::size_t size) {
    auto bytes = base64_decode(text);
    if (!bytes || bytes->size() != size) return std::nullopt;
    return bytes;
}

const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    if (!sodium_ready()) return std::nullopt;
    // Every 4 base64 characters give at most 3 bytes, and the extra 3 cover a text whose length is
    // not a multiple of 4. The buffer is then cut to what was actually written.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t written = 0;
    const char* end = nullptr;
    // With an end pointer given, sodium stops at the first character it cannot read and reports
    // where it stopped. Requiring end to reach the whole text refuses a line with trailing junk
    // instead of decoding part of it.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &written, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(written);
    return out;
}

std::expected<PublicKey, std::string> read_public_key_file(std::string_view file_text) {
    auto lines = lines_of(file_text);
    std::string_view key_line;
    // Accepts either the two-line file with its untrusted comment, or the bare key line on its
    // own.
    if (lines.size() == 2 && lines[0].starts_with(UNTRUSTED)) key_line = lines[1];
    else if (lines.size() == 1) key_line = lines[0];
    else return std::unexpected(std::string("la clave pública no tiene la forma de minisign"));
    auto bytes = decode_exact(key_line, KEY_LINE_BYTES);
    // Only the "Ed" algorithm tag is accepted for keys. Bytes 2..9 are the key id and bytes 10..41
    // the Ed25519 key.
    if (!bytes || bytes->compare(0, 2, "Ed") != 0)
        return std::unexpected(std::string("la clave pública no es una clave Ed25519 de minisign"));
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
    std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
    return key;
}

std::expected<PublicKey, std::string> read_public_key(std::string_view configured) {
    // The configured value is the whole key file, base64-encoded once more. It decodes to text,
    // and the key line inside that text is decoded again.
    auto file = base64_decode(configured);
    if (!file) return std::unexpected(std::string("la clave pública no está en base64"));
    // The configured form is always the whole file, comment line included.
    if (!file->starts_with(UNTRUSTED)) return std::unexpected(std::string("la clave pública no tiene la forma de minisign"));
    return read_public_key_file(*file);
}

// Builds the text the trusted comment must match. For example, product "app", version "1.2.0" and
// platform "linux-x86_64" give "app 1.2.0 linux-x86_64".
std::string release_comment(std::string_view product, std::string_view version, std::string_view platform) {
    std::string comment(product);
    comment.append(" ").append(version).append(" ").append(platform);
    return comment;
}

std::expected<void, std::string> verify(const PublicKey& key, std::span<const std::uint8_t> data,
                                        std::string_view signature_file, std::string_view trusted_comment) {
    auto refuse = [](std::string why) { return std::unexpected("firma no válida: " + why); };
    if (!sodium_ready()) return refuse("no se pudo iniciar libsodium");
    auto lines = lines_of(signature_file);
    // Exactly four lines are required: the untrusted comment, the signature, the trusted comment,
    // and the global signature over the signature and trusted comment together.
    if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED) || !lines[2].starts_with(TRUSTED))
        return refuse("no es un archivo de firma de minisign");
    auto sig = decode_exact(lines[1], SIG_LINE_BYTES);
    if (!sig) return refuse("la línea de firma está dañada");
    auto global = decode_exact(lines[3], crypto_sign_BYTES);
    if (!global) return refuse("la firma del comentario está dañada");

    // "ED" marks a signature over the crypto_generichash digest of the data; "Ed" marks a
    // signature over the data itself.
    std::string algorithm = sig->substr(0, 2);
    if (algorithm != "ED" && algorithm != "Ed") return refuse("algoritmo desconocido");
    // The key id must match the configured key's, so a file signed with another key gets its own
    // message before any signature is checked.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), key.key_id.size()) != 0)
        return refuse("firmado con otra clave");
    const std::uint8_t* signature = bytes_of(*sig) + 10;

    bool valid;
    if (algorithm == "ED") {
        // The prehashed form signs the 64-byte unkeyed crypto_generichash digest of the whole
        // data.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        valid = crypto_sign_verify_detached(signature, hash.data(), hash.size(), key.key.data()) == 0;
    } else {
        valid = crypto_sign_verify_detached(signature, data.data(), data.size(), key.key.data()) == 0;
    }
    if (!valid) return refuse("el archivo no corresponde a la firma");

    // The trusted comment is signed together with the signature itself.
    std::string_view comment = lines[2].substr(TRUSTED.size());
    // The global signature covers the 64 raw signature bytes followed by the comment text without
    // its "trusted comment: " prefix. A changed comment, or a comment taken from another signature
    // file, fails here.
    std::string signed_comment(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
    signed_comment += comment;
    if (crypto_sign_verify_detached(bytes_of(*global), bytes_of(signed_comment), signed_comment.size(),
                                    key.key.data()) != 0)
        return refuse("el comentario de confianza fue cambiado");
    // Only now is the comment known to be the signer's.
    if (comment != trusted_comment)
        return refuse("firmado para otra versión (\"" + std::string(comment) + "\", se esperaba \"" +
                      std::string(trusted_comment) + "\")");
    return {};
}

}  // namespace framework::updater

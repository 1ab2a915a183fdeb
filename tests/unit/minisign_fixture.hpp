#pragma once
// Signatures made at test time by Debian's minisign tool, an implementation
// independent of ours, with key pairs it made.
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace minisign_fixture {

inline std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

inline std::string quote(const std::string& s) { return "'" + s + "'"; }

// The key pairs kept under tests/fixtures/minisign, made once by Debian's
// minisign without a password: `zeros-N` is a key whose id minisign prints
// with N leading zero digits dropped, which changes the length of the
// public-key file and so the padding of its base64. Test keys only.
inline const std::vector<std::string> fixed_keys = {"zeros-0", "zeros-1", "zeros-2", "zeros-4"};

struct KeyPair {
    std::filesystem::path pub, sec;
    test_support::TempDir dir{"quorvin-minisign"};

    explicit KeyPair(const std::string& name)
        : pub(std::string(QUORVIN_SOURCE_DIR) + "/tests/fixtures/minisign/" + name + ".pub"),
          sec(std::string(QUORVIN_SOURCE_DIR) + "/tests/fixtures/minisign/" + name + ".sec") {}

    // The configured form: base64 of the public-key file.
    std::string configured() const { return base64(test_support::read_file(pub)); }

    // The signature file's text for `file`; `legacy` signs the data itself ("Ed").
    std::string sign(const std::filesystem::path& file, bool legacy = false,
                     const std::string& trusted = "QuorvinLauncher test release") const {
        auto sig = (dir / "signature.minisig").string();
        std::filesystem::remove(sig);
        std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote(sec) + " -m " +
                              quote(file) + " -x " + quote(sig) + " -t " + quote(trusted) + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) std::abort();  // the tool is a test dependency
        return test_support::read_file(sig);
    }
};

// The lines of a signature file, and back.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}
inline std::string join(const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
}

}  // namespace minisign_fixture

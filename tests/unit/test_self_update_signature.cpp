// Release signatures: what minisign signs we accept, every change refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>

#include "framework/updater.hpp"
#include "minisign_fixture.hpp"

namespace {

namespace up = framework::updater;
using minisign_fixture::KeyPair;

// The span points into `s` without copying it, so it is valid only while that string lives and
// stays unchanged; each case's `data` outlives its own `verify` call.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Decodes line `n` of a signature file, lets `change` edit the bytes, encodes it back.
std::string edit_line(const std::string& sig, std::size_t n, const std::function<void(std::string&)>& change) {
    // Decoding, editing and re-encoding keeps the line valid base64, so only the chosen bytes
    // differ. This lets a case get past decoding and reach the check it is meant to trip.
    auto ls = minisign_fixture::lines(sig);
    auto raw = up::base64_decode(ls.at(n));
    EXPECT_TRUE(raw);
    change(*raw);
    ls[n] = minisign_fixture::base64(*raw);
    return minisign_fixture::join(ls);
}

struct Keys {
    KeyPair ours{"zeros-0"}, other{"zeros-1"};
    test_support::TempDir dir{"quorvin-signed"};
    // The script text is 26 bytes long and is followed by 3000 bytes of 0x7f. Byte 100, which the
    // first test edits, therefore lies in that padding.
    std::string installer = std::string("#!/bin/sh\necho instalador\n") + std::string(3000, '\x7f');
    std::filesystem::path file = dir.write("installer.run", installer);
};

// The static is built on first use, inside whichever test runs first, so the key pairs and the
// written installer are created once and shared by all three tests.
Keys& keys() {
    static Keys k;
    return k;
}

}  // namespace

TEST(SelfUpdateSignature, MinisignSignaturesAcceptedAndEveryChangeRefused) {
    Keys& k = keys();
    auto key = up::read_public_key(k.ours.configured());
    ASSERT_TRUE(key) << key.error();
    // The second argument chooses the signing mode: `false` gives the prehashed "ED" form and
    // `true` the legacy "Ed" form, as the two asserts below confirm.
    const std::string prehashed = k.ours.sign(k.file, false, "QuorvinLauncher 0.3.2 linux-x86_64");
    const std::string legacy = k.ours.sign(k.file, true, "QuorvinLauncher 0.3.2 linux-x86_64");
    const std::string foreign = k.other.sign(k.file, false, "QuorvinLauncher 0.3.2 linux-x86_64");
    ASSERT_EQ(up::base64_decode(minisign_fixture::lines(prehashed)[1])->substr(0, 2), "ED");
    ASSERT_EQ(up::base64_decode(minisign_fixture::lines(legacy)[1])->substr(0, 2), "Ed");

    std::string changed_installer = k.installer;
    // Flipping the low bit turns 0x7f into 0x7e inside the padding, a one-byte change the
    // signature must catch.
    changed_installer[100] ^= 0x01;
    // The key id is held as raw bytes so it can be spliced into a foreign signature line.
    auto our_id = std::string(reinterpret_cast<const char*>(key->key_id.data()), key->key_id.size());

    // `reason`: a piece of the refusal's text, so that each case is refused
    // by the check it is named for; empty for an accepted one.
    struct Case {
        const char* what;
        std::string signature;
        std::string data;
        const char* reason;
    };
    // Every `signed_as` case carries a genuine signature by our key over a different trusted
    // comment. It must still be refused because it does not match this expected comment.
    const std::string comment = "QuorvinLauncher 0.3.2 linux-x86_64";
    auto signed_as = [&](const std::string& trusted) { return k.ours.sign(k.file, false, trusted); };
    const char* other_release = "firmado para otra versión";
    const std::vector<Case> cases = {
        {"prehashed (ED)", prehashed, k.installer, ""},
        {"legacy (Ed)", legacy, k.installer, ""},
        {"signed for an older version", signed_as("QuorvinLauncher 0.3.0 linux-x86_64"), k.installer, other_release},
        {"signed for another platform", signed_as("QuorvinLauncher 0.3.2 windows-x86_64"), k.installer, other_release},
        {"signed with extra text", signed_as("QuorvinLauncher 0.3.2 linux-x86_64 beta"), k.installer, other_release},
        {"signed without the platform", signed_as("QuorvinLauncher 0.3.2"), k.installer, other_release},
        {"signed with another key", foreign, k.installer, "firmado con otra clave"},
        {"another key claiming our key id",
         edit_line(foreign, 1, [&](std::string& b) { b.replace(2, 8, our_id); }), k.installer,
         "no corresponde a la firma"},
        {"a changed byte of the installer", prehashed, changed_installer, "no corresponde a la firma"},
        {"a changed byte of the legacy-signed installer", legacy, changed_installer, "no corresponde a la firma"},
        {"a changed trusted comment",
         [&] {
             auto ls = minisign_fixture::lines(prehashed);
             // The edited comment also differs from the expected release, yet the required reason
             // is "fue cambiado". So the global-signature check must run before the comment is
             // compared with the release.
             ls[2] += "x";
             return minisign_fixture::join(ls);
         }(),
         k.installer, "el comentario de confianza fue cambiado"},
        {"a changed signature byte", edit_line(prehashed, 1, [](std::string& b) { b[40] ^= 0x20; }), k.installer,
         "no corresponde a la firma"},
        {"a changed global signature", edit_line(prehashed, 3, [](std::string& b) { b[0] ^= 0x01; }), k.installer,
         "el comentario de confianza fue cambiado"},
        {"a wrong key id", edit_line(prehashed, 1, [](std::string& b) { b[5] ^= 0x01; }), k.installer,
         "firmado con otra clave"},
        {"an unknown algorithm", edit_line(prehashed, 1, [](std::string& b) { b[1] = 'X'; }), k.installer,
         "algoritmo desconocido"},
        {"a truncated signature line", edit_line(prehashed, 1, [](std::string& b) { b.resize(b.size() - 3); }),
         k.installer, "la línea de firma está dañada"},
        {"a truncated file", prehashed.substr(0, prehashed.size() / 2), k.installer, "no es un archivo de firma"},
        {"no global signature",
         [&] {
             auto ls = minisign_fixture::lines(prehashed);
             // Dropping the last line removes the global signature, and the file must be refused
             // when it is parsed.
             ls.pop_back();
             return minisign_fixture::join(ls);
         }(),
         k.installer, "no es un archivo de firma"},
        {"a signature line that is not base64",
         [&] {
             auto ls = minisign_fixture::lines(prehashed);
             // '*' is outside the base64 alphabet, so decoding the line fails.
             ls[1][10] = '*';
             return minisign_fixture::join(ls);
         }(),
         k.installer, "la línea de firma está dañada"},
        {"empty", "", k.installer, "no es un archivo de firma"},
    };
    // Accepted cases use EXPECT and `continue`. For a refusal, ASSERT_FALSE stops the test before
    // `error()` is read from a successful verdict.
    for (const auto& c : cases) {
        auto verdict = up::verify(*key, bytes(c.data), c.signature, comment);
        // An empty `reason` marks a case that must be accepted.
        if (*c.reason == '\0') {
            EXPECT_TRUE(verdict) << c.what << ": " << verdict.error();
            continue;
        }
        ASSERT_FALSE(verdict) << c.what << ": accepted";
        // Each refusal carries the common prefix, and the case's reason appears somewhere in the
        // text.
        EXPECT_TRUE(verdict.error().starts_with("firma no válida: ")) << c.what << ": " << verdict.error();
        EXPECT_NE(verdict.error().find(c.reason), std::string::npos) << c.what << ": " << verdict.error();
    }
}

TEST(SelfUpdateSignature, PublicKeysOfTheWrongFormRefused) {
    Keys& k = keys();
    std::string file = test_support::read_file(k.ours.pub);
    auto key_line = minisign_fixture::lines(file).at(1);
    auto raw = *up::base64_decode(key_line);
    // Rebuilds a public-key file from the original comment line and the replaced key bytes. The
    // whole file is then base64-encoded, because that is the configured form, not the key line
    // alone.
    auto with_key = [&](const std::string& bytes) {
        return minisign_fixture::base64(minisign_fixture::lines(file)[0] + "\n" + minisign_fixture::base64(bytes) + "\n");
    };
    // Strips the trailing '=' padding. The case names show that `ours` ends in "=" and `other`
    // ends in "==".
    auto unpadded = [](std::string configured) {
        while (configured.ends_with('=')) configured.pop_back();
        return configured;
    };
    struct Case {
        const char* what;
        std::string configured;
    };
    const std::vector<Case> cases = {
        {"a key one byte short", with_key(raw.substr(0, raw.size() - 1))},
        {"a key one byte long", with_key(raw + "x")},
        {"another algorithm", with_key("Xd" + raw.substr(2))},
        {"the key line alone, not the file", minisign_fixture::base64(key_line)},
        {"a third line", minisign_fixture::base64(file + "RWQ=\n")},
        {"not base64", "no es base64!"},
        {"base64 without its \"=\"", unpadded(k.ours.configured())},
        {"base64 without its \"==\"", unpadded(k.other.configured())},
        {"empty", ""},
    };
    // Both untouched keys must read, so each refusal below comes from its single change.
    ASSERT_TRUE(up::read_public_key(k.ours.configured()));
    ASSERT_TRUE(up::read_public_key(k.other.configured()));
    for (const auto& c : cases) EXPECT_FALSE(up::read_public_key(c.configured)) << c.what;
}

// minisign prints a key id without its leading zeros, so the public-key file,
// and with it the configured base64, is shorter for such a key: 152
// characters ending in "=" or "==", or 148 ending in nothing or "==".
TEST(SelfUpdateSignature, EveryKeyMinisignMakesIsReadAndVerifies) {
    Keys& k = keys();
    std::set<std::string> endings;
    for (std::size_t n = 0; n < minisign_fixture::fixed_keys.size(); ++n) {
        const auto& name = minisign_fixture::fixed_keys[n];
        KeyPair pair(name);
        auto configured = pair.configured();
        // Records the length plus any trailing '=' run. For example, a 152-character value ending
        // "==" gives "152==", and one with no padding gives just "148".
        endings.insert(std::to_string(configured.size()) + configured.substr(configured.find_last_not_of('=') + 1));
        auto key = up::read_public_key(configured);
        ASSERT_TRUE(key) << name << ": " << key.error();

        // The fixture is what its name says: the id that minisign printed in
        // the comment is the key line's id (a little-endian number) without
        // its leading zeros.
        auto comment = minisign_fixture::lines(test_support::read_file(pair.pub)).at(0);
        // The printed id is the last space-separated word of the comment line.
        std::string printed = comment.substr(comment.rfind(' ') + 1), full;
        // Walks `key_id` from its last byte to its first, turning the little-endian id into
        // most-significant-first hex. A last byte of 0x0A therefore yields one leading zero.
        for (std::size_t i = key->key_id.size(); i-- > 0;) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", key->key_id[i]);
            full += hex;
        }
        // The number after the dash is how many leading zero hex digits the id must have:
        // "zeros-1" gives 1.
        auto zeros = std::stoul(name.substr(name.find('-') + 1));
        EXPECT_EQ(full.substr(0, zeros), std::string(zeros, '0')) << name;
        // The next digit must be nonzero, so exactly `zeros` digits were dropped, no more.
        EXPECT_NE(full[zeros], '0') << name;
        EXPECT_EQ(printed, full.substr(zeros)) << name;

        std::string changed = k.installer;
        // Byte 7 is the 's' of "#!/bin/sh", so this flips a byte in the script itself.
        changed[7] ^= 0x01;
        const std::string comment_text = "QuorvinLauncher 0.3.2 linux-x86_64";
        for (bool legacy : {false, true}) {
            auto signature = pair.sign(k.file, legacy, comment_text);
            auto verdict = up::verify(*key, bytes(k.installer), signature, comment_text);
            EXPECT_TRUE(verdict) << name << (legacy ? " (legacy)" : "") << ": " << verdict.error();
            EXPECT_FALSE(up::verify(*key, bytes(changed), signature, comment_text)) << name;
            // Picks whichever shared key did not make this pair, so the signature comes from a key
            // other than the verifier's.
            auto other = up::read_public_key(k.ours.configured() == configured ? k.other.configured()
                                                                                  : k.ours.configured());
            EXPECT_FALSE(up::verify(*other, bytes(k.installer), signature, comment_text)) << name;
        }
    }
    // All four length-and-padding shapes must occur, so the fixed keys cover every form described
    // above the test.
    EXPECT_EQ(endings, (std::set<std::string>{"152=", "152==", "148", "148=="}));
}

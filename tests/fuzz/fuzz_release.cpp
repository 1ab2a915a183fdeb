// What the self-update service reads from the network, on arbitrary text:
// the release document, a version, a minisign signature file. Nothing
// crashes, a refusal says why, and no text passes as a signature.
#include "check.hpp"
#include "framework/updater.hpp"

namespace up = framework::updater;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text = fuzz_text(data, size);

    auto release = up::read_release(text);
    if (release) {
        auto again = up::parse_version(release->version);
        FUZZ_CHECK(again.has_value() && *again == release->parsed);
    } else {
        FUZZ_CHECK(!release.error().empty());
    }

    auto version = up::parse_version(text);
    if (version) {
        FUZZ_CHECK(*version == *version);
        FUZZ_CHECK(!(*version < *version));
    }

    // The build's test key: its secret half is kept nowhere, so nothing the
    // fuzzer writes can be a valid signature by it.
    static const auto key = up::read_public_key(
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzIyMTRERkI1QUY5RUU4RQpSV1NPN3ZsYSswMGh3dU1xTm9DTzBtN1l4"
        "d3RHRGtVaUxBb3J6dWtNbU9yRURIemdoVHRsVU8wdgo=");
    FUZZ_CHECK(key.has_value());
    auto verdict = up::verify(*key, std::span(data, size), text, "QuorvinLauncher 0.3.2 linux-x86_64");
    FUZZ_CHECK(!verdict.has_value() && !verdict.error().empty());
    (void)up::read_public_key(text);
    return 0;
}

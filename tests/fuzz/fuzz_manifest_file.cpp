// read_file (one ManifestFile) on arbitrary text; the same round trips as
// fuzz_manifest.
#include <nlohmann/json.hpp>

#include "check.hpp"
#include "json/strict.hpp"
#include "manifest/manifest.hpp"

namespace mf = quorvin_lib::manifest;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text = fuzz_text(data, size);
    auto f = mf::read_file(text);
    if (!f) {
        FUZZ_CHECK(!f.error().message.empty());
        return 0;
    }
    const std::string compact = mf::to_compact(*f);
    const std::string pretty = mf::to_pretty(*f);
    FUZZ_CHECK(compact.find('\n') == std::string::npos);
    FUZZ_CHECK(!pretty.empty() && pretty.back() == '}');

    auto from_compact = mf::read_file(compact);
    FUZZ_CHECK(from_compact.has_value());
    FUZZ_CHECK(*from_compact == *f);
    FUZZ_CHECK(mf::to_compact(*from_compact) == compact);

    auto from_pretty = mf::read_file(pretty);
    FUZZ_CHECK(from_pretty.has_value());
    FUZZ_CHECK(*from_pretty == *f);
    FUZZ_CHECK(mf::to_pretty(*from_pretty) == pretty);

    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        // Only values that no record can hold (a number beyond a double, a
        // lone surrogate escape), in members the record skipped, make the
        // plain parser refuse what the strict reader read.
        auto strict = quorvin_lib::json::parse_strict(text);
        FUZZ_CHECK(strict.has_value() && strict->repeats.unreadable_count() > 0);
        return 0;
    }
    auto from_value = mf::read_file_value(value);
    FUZZ_CHECK(from_value.has_value());
    FUZZ_CHECK(*from_value == *f);
    return 0;
}

// read_manifest on arbitrary text, against its strict reader alone. On
// success: the compact and the pretty form each read back to an equal
// record, writing that again gives the same bytes, and the value reader
// agrees with the text reader.
#include <nlohmann/json.hpp>

#include "check.hpp"
#include "json/strict.hpp"
#include "manifest/manifest.hpp"

namespace mf = quorvin_lib::manifest;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text = fuzz_text(data, size);
    auto m = mf::read_manifest(text);
    // The short path of the plain form decides every text as the strict
    // reader does: the same record, or the same refusal in the same words.
    {
        auto strict = mf::read_manifest_strict(text);
        FUZZ_CHECK(m.has_value() == strict.has_value());
        if (m) FUZZ_CHECK(*m == *strict);
        else FUZZ_CHECK(m.error().message == strict.error().message);
        if (auto own = mf::read_manifest_own_form(text)) FUZZ_CHECK(strict.has_value() && *own == *strict);
    }
    if (!m) {
        FUZZ_CHECK(!m.error().message.empty());
        return 0;
    }
    const std::string compact = mf::to_compact(*m);
    const std::string pretty = mf::to_pretty(*m);
    FUZZ_CHECK(compact.find('\n') == std::string::npos);  // texts escape line feeds
    FUZZ_CHECK(!pretty.empty() && pretty.back() == '}');
    FUZZ_CHECK(mf::to_compact(*m) == compact && mf::to_pretty(*m) == pretty);

    auto from_compact = mf::read_manifest(compact);
    FUZZ_CHECK(from_compact.has_value());
    FUZZ_CHECK(*from_compact == *m);
    FUZZ_CHECK(mf::to_compact(*from_compact) == compact);
    FUZZ_CHECK(mf::to_pretty(*from_compact) == pretty);

    auto from_pretty = mf::read_manifest(pretty);
    FUZZ_CHECK(from_pretty.has_value());
    FUZZ_CHECK(*from_pretty == *m);
    FUZZ_CHECK(mf::to_pretty(*from_pretty) == pretty);

    // What the strict text reader accepts is plain JSON with no repeated
    // field, so the value reader gives the same record.
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        // Only values that no record can hold (a number beyond a double, a
        // lone surrogate escape), in members the record skipped, make the
        // plain parser refuse what the strict reader read.
        auto strict = quorvin_lib::json::parse_strict(text);
        FUZZ_CHECK(strict.has_value() && strict->repeats.unreadable_count() > 0);
        return 0;
    }
    auto from_value = mf::read_manifest_value(value);
    FUZZ_CHECK(from_value.has_value());
    FUZZ_CHECK(*from_value == *m);
    return 0;
}

// read_plan on arbitrary text, against its strict reader alone. On success
// the compact form reads back to an equal plan, writing it again gives the same bytes, and the value reader
// agrees with the text reader.
#include <nlohmann/json.hpp>

#include "check.hpp"
#include "json/strict.hpp"
#include "updater/plan.hpp"

namespace up = quorvin_lib::updater;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text = fuzz_text(data, size);
    auto p = up::read_plan(text);
    // The short path of the plain form decides every text as the strict
    // reader does: the same record, or the same refusal in the same words.
    {
        auto strict = up::read_plan_strict(text);
        FUZZ_CHECK(p.has_value() == strict.has_value());
        if (p) FUZZ_CHECK(*p == *strict);
        else FUZZ_CHECK(p.error().message == strict.error().message);
        if (auto own = up::read_plan_own_form(text)) FUZZ_CHECK(strict.has_value() && *own == *strict);
    }
    if (!p) {
        FUZZ_CHECK(!p.error().message.empty());
        return 0;
    }
    const std::string compact = up::to_compact(*p);
    FUZZ_CHECK(compact.find('\n') == std::string::npos);
    FUZZ_CHECK(up::to_compact(*p) == compact);

    auto again = up::read_plan(compact);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *p);
    FUZZ_CHECK(up::to_compact(*again) == compact);

    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        // Only values that no record can hold (a number beyond a double, a
        // lone surrogate escape), in members the record skipped, make the
        // plain parser refuse what the strict reader read.
        auto strict = quorvin_lib::json::parse_strict(text);
        FUZZ_CHECK(strict.has_value() && strict->repeats.unreadable_count() > 0);
        return 0;
    }
    auto from_value = up::read_plan_value(value);
    FUZZ_CHECK(from_value.has_value());
    FUZZ_CHECK(*from_value == *p);
    return 0;
}

// The framework's reading of a call body against the JSON library: the same
// bodies accepted (every member kept as text, so the scan alone decides), and
// the small members parsed to the same values.
#include <nlohmann/json.hpp>

#include "check.hpp"
#include "framework/args_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text = fuzz_text(data, size);
    auto value = nlohmann::json::parse(text, nullptr, false);
    // The library stops at a NUL byte; the framework refuses a body with one.
    const bool object = !value.is_discarded() && value.is_object() && text.find('\0') == std::string_view::npos;
    auto all_text = framework::read_args(std::string(text), 0);
    FUZZ_CHECK(all_text.has_value() == object);
    if (!all_text) return 0;
    auto usual = framework::read_args(std::string(text));
    FUZZ_CHECK(usual.has_value());
    FUZZ_CHECK(usual->small == value);
    for (const auto& m : all_text->text.members) {
        FUZZ_CHECK(nlohmann::json::parse(all_text->text.text(m)) == value[m.key]);
    }
    return 0;
}

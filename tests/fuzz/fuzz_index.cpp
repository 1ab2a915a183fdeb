// parse_index on arbitrary bytes. Both of its readers see every input: what
// the short reader of the index's own form accepts, the strict reader must
// accept with the same entries, and parse_index gives what the strict reader
// gives. On success index_to_json is compact and parses back to an equal
// index (the order of the keys means nothing, so the bytes of two equal
// indexes are not compared). The folder check's table reads the same bytes
// into the same index.
#include "check.hpp"
#include "updater/index.hpp"
#include "updater/index_table.hpp"

namespace up = quorvin_lib::updater;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto input = fuzz_text(data, size);
    const auto strict = up::parse_index_strict(input);
    if (auto own = up::read_own_form(input)) {
        FUZZ_CHECK(strict.has_value());
        FUZZ_CHECK(*own == *strict);
    }
    auto index = up::parse_index(input);
    FUZZ_CHECK(index == strict);
    up::IndexTable table;
    FUZZ_CHECK(table.read(std::string(input)) == index.has_value());
    if (!index) return 0;
    FUZZ_CHECK(table.size() == index->files.size());
    for (const auto& [key, e] : index->files) {
        auto found = table.find(key);
        FUZZ_CHECK(found && found->size == e.size && found->mtime == e.mtime && found->sha256 == e.sha256);
    }
    FUZZ_CHECK(up::parse_index(table.to_json()) == index);
    const std::string text = up::index_to_json(*index);
    FUZZ_CHECK(text.starts_with("{\"files\":{") && text.ends_with("}}"));
    FUZZ_CHECK(text.find('\n') == std::string::npos);
    if (index->files.empty()) FUZZ_CHECK(text == "{\"files\":{}}");

    auto again = up::parse_index(text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *index);
    FUZZ_CHECK(up::parse_index_strict(text) == again);
    FUZZ_CHECK(up::index_to_json(*again).size() == text.size());
    return 0;
}

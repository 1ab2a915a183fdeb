#include "news/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.hpp"

namespace quorvin_lib::news {

bool Match::took_part(int group) const {
    auto i = static_cast<std::size_t>(group) * 2;
    return i + 1 < offsets_.size() && offsets_[i] != PCRE2_UNSET;
}

std::string_view Match::group(int group) const {
    if (!took_part(group)) return {};
    auto i = static_cast<std::size_t>(group) * 2;
    return subject_.substr(offsets_[i], offsets_[i + 1] - offsets_[i]);
}

namespace {

// `\s` as the Unicode White_Space set exactly, the same characters the text
// cleaner splits at: PCRE2's own Unicode `\s` also takes U+180E, which
// Unicode took out of the set in 6.3.
constexpr std::string_view WHITE_SPACE_CLASS =
    R"([\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";

// `source` with every `\s` (outside a bracketed class: the reader's
// patterns have none inside one) written as that class.
std::string with_white_space_class(std::string_view source) {
    std::string out;
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\\' && i + 1 < source.size()) {
            if (source[i + 1] == 's') out += WHITE_SPACE_CLASS;
            else out.append(source.substr(i, 2));
            ++i;
            continue;
        }
        out += source[i];
    }
    return out;
}

}  // namespace

struct Pattern::Impl {
    pcre2_code* code = nullptr;
    pcre2_match_data* data = nullptr;
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;

    ~Impl() {
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(context);
        pcre2_match_data_free(data);
        pcre2_code_free(code);
    }
};

Pattern::Pattern(std::string_view written, bool jit) : impl_(std::make_unique<Impl>()) {
    const std::string source = with_white_space_class(written);
    int error = 0;
    PCRE2_SIZE at = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF | PCRE2_UCP,
                                &error, &at, nullptr);
    if (!impl_->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        std::fprintf(stderr, "news pattern %.*s does not compile at %zu: %s\n", static_cast<int>(source.size()),
                     source.data(), static_cast<std::size_t>(at), reinterpret_cast<const char*>(message));
        std::abort();
    }
    impl_->data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    impl_->context = pcre2_match_context_create(nullptr);
    if (!impl_->data || !impl_->context) std::abort();  // out of memory
    // The default limits would turn a long page into a silent "no match": the
    // patterns have no nested repeats, so their cost is bounded by the text
    // and needs no cap of its own.
    pcre2_set_match_limit(impl_->context, UINT32_MAX);
    pcre2_set_depth_limit(impl_->context, UINT32_MAX);
    // JIT is an acceleration only: without it (or when it cannot be set up)
    // the interpreter gives the same matches.
    if (jit && pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0) {
        impl_->jit_stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
        if (impl_->jit_stack) pcre2_jit_stack_assign(impl_->context, nullptr, impl_->jit_stack);
    }
}

Pattern::~Pattern() = default;

std::optional<Match> Pattern::find(std::string_view subject, std::size_t from) {
    if (from > subject.size()) return std::nullopt;
    auto run = [&](std::uint32_t options) {
        return pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                           options | PCRE2_NO_UTF_CHECK, impl_->data, impl_->context);
    };
    int rc = run(0);
    // A JIT stack too small for this subject: the interpreter keeps its
    // frames on the heap and gives the same answer.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = run(PCRE2_NO_JIT);
    // No match, or (with the limits lifted) only an exhausted heap: either way
    // the page simply does not say this, which is how the reader treats it.
    if (rc <= 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(impl_->data);
    std::uint32_t pairs = pcre2_get_ovector_count(impl_->data);
    return Match(subject, std::vector<std::size_t>(ov, ov + 2 * static_cast<std::size_t>(pairs)));
}

std::string_view valid_utf8(std::string_view text, std::string& storage) {
    if (utf8::valid(text)) return text;
    storage = utf8::lossy(text);
    return storage;
}

std::string_view through_last(std::string_view text, std::string_view closing) {
    auto at = text.rfind(closing);
    // An empty view of `text` itself, not a null one: PCRE2 refuses a null subject.
    if (at == std::string_view::npos) return text.substr(0, 0);
    return text.substr(0, at + closing.size());
}

}  // namespace quorvin_lib::news

#include "json/own_form.hpp"

#include "utf8.hpp"

namespace quorvin_lib::json {

bool OwnForm::text(std::string_view& out) {
    space();
    if (i_ >= b_.size() || b_[i_] != '"') return false;
    const std::size_t start = ++i_;
    bool ascii = true;
    for (;; ++i_) {
        if (i_ >= b_.size()) return false;
        const auto c = static_cast<unsigned char>(b_[i_]);
        if (c == '"') break;
        if (c < 0x20 || c == '\\') return false;
        if (c >= 0x80) ascii = false;
    }
    out = b_.substr(start, i_ - start);
    ++i_;
    return ascii || utf8::valid(out);
}

bool OwnForm::text(std::string& out) {
    std::string_view v;
    if (!text(v)) return false;
    out.assign(v);
    return true;
}

bool OwnForm::key(std::string_view name) {
    const std::size_t at = i_;
    std::string_view k;
    if (text(k) && k == name && take(':')) return true;
    i_ = at;
    return false;
}

bool OwnForm::whole(std::uint64_t& out) {
    space();
    const std::size_t start = i_;
    std::uint64_t v = 0;
    while (i_ < b_.size() && b_[i_] >= '0' && b_[i_] <= '9') {
        const auto d = static_cast<std::uint64_t>(b_[i_] - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
        ++i_;
    }
    const std::size_t n = i_ - start;
    if (n == 0 || (n > 1 && b_[start] == '0')) return false;
    if (i_ < b_.size() && (b_[i_] == '.' || b_[i_] == 'e' || b_[i_] == 'E')) return false;
    out = v;
    return true;
}

}  // namespace quorvin_lib::json

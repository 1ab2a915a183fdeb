#include "json/own_form.hpp"

#include "base/byte_scan.hpp"
#include "base/utf8.hpp"

namespace quorvin_lib::json {

bool OwnForm::text(std::string_view& out) {
    space();
    if (i_ >= b_.size() || b_[i_] != '"') return false;
    const std::size_t start = i_ + 1;
    std::size_t stop = byte_scan::plain_end<true>(b_, start);
    const std::size_t high = stop;
    const bool ascii = stop == b_.size() || static_cast<unsigned char>(b_[stop]) < 0x80;
    if (!ascii) stop = byte_scan::plain_end<false>(b_, stop);
    // The string ends here only at a quotation mark: the end of the text, an
    // escape or a control byte is not this form.
    if (stop == b_.size() || b_[stop] != '"') return false;
    out = b_.substr(start, stop - start);
    i_ = stop + 1;
    // Before the first high byte all is ASCII; only the rest is checked.
    return ascii || utf8::valid(b_.substr(high, stop - high));
}

bool OwnForm::text(std::string& out) {
    std::string_view v;
    if (!text(v)) return false;
    out.assign(v);
    return true;
}

bool OwnForm::key(std::string_view name) {
    // A member name of this form is the name itself between quotation marks
    // (the names hold nothing that could be escaped), then the colon.
    space();
    const std::size_t at = i_;
    if (b_.size() - i_ < name.size() + 2 || b_[i_] != '"' || b_.compare(i_ + 1, name.size(), name) != 0 ||
        b_[i_ + 1 + name.size()] != '"') {
        return false;
    }
    i_ += name.size() + 2;
    if (take(':')) return true;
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

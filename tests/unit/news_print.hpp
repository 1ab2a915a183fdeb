#pragma once
// Failure messages show news records as the JSON the page would receive.
#include <ostream>

#include "news/news.hpp"

namespace quorvin_lib::news {

inline void PrintTo(const Noticia& n, std::ostream* os) {
    std::string out;
    write_compact(out, n);
    *os << out;
}

inline void PrintTo(const Portada& p, std::ostream* os) { *os << to_compact(p); }

}  // namespace quorvin_lib::news

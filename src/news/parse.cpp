// Reading the news page: five fixed patterns over the page's text, and the
// time element, matched by hand (time.cpp).
#include <limits>

#include "news/news.hpp"
#include "news/pattern.hpp"

namespace quorvin_lib::news {

namespace {

// The page's markup as the site writes it; each pattern is matched exactly as
// it stands here (an item tag with any other spelling is not an item).
constexpr std::string_view ITEM = R"re((?s)<li class="novedad">(.*?)</li>)re";
// The time element (TIME_PATTERN) is matched by hand: see time_element.
constexpr std::string_view TITLE = R"re((?s)class="novedad-titulo">\s*<a href="([^"]+)">(.*?)</a>)re";
constexpr std::string_view TEXT = R"re((?s)class="prosa">\s*(?:<p>)?(.*?)</p>)re";
constexpr std::string_view WORLD = R"re(class="estado-mundo( es-arriba)?")re";
constexpr std::string_view PLAYERS = R"re((?s)<dt>Jugadores ahora</dt>\s*<dd[^>]*>\s*(\d+))re";

// The title and text patterns, searched inside one item's block.
struct ItemPatterns {
    Pattern title{TITLE};
    Pattern text{TEXT};
};

// An item without a title link is no item at all.
std::optional<Noticia> noticia(std::string_view block, ItemPatterns& p) {
    auto title = p.title.find(through_last(block, "</a>"));
    if (!title) return std::nullopt;
    Noticia n;
    if (auto time = time_element(block)) {
        n.fecha = time->group(1);
        n.fecha_txt = texto(time->group(2));
    }
    n.titulo = texto(title->group(2));
    n.url = title->group(1);
    if (auto text = p.text.find(through_last(block, "</p>"))) n.resumen = texto(text->group(1));
    return n;
}

// The count as a u32: ASCII digits only (`\d` also takes other scripts'
// digits), leading zeros allowed, nothing above 2^32 - 1.
std::optional<std::uint32_t> player_count(std::string_view digits) {
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

Portada parse(std::string_view raw) {
    std::string repaired;
    std::string_view page = valid_utf8(raw, repaired);
    Portada out;

    ItemPatterns patterns;
    Pattern item{ITEM};
    std::string_view items = through_last(page, "</li>");
    for (std::size_t at = 0; out.noticias.size() < MAX_NOTICIAS;) {
        auto m = item.find(items, at);
        if (!m) break;
        at = m->end();  // never the start again: every match holds the item tag
        if (auto n = noticia(m->group(1), patterns)) out.noticias.push_back(std::move(*n));
    }

    // Status and count: the first marker anywhere in the page, items included.
    if (auto world = Pattern{WORLD}.find(page)) out.en_linea = world->took_part(1);
    if (auto players = Pattern{PLAYERS}.find(page)) out.jugadores = player_count(players->group(1));
    return out;
}

}  // namespace quorvin_lib::news

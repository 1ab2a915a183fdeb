#pragma once
// The news front page: what the main page shows of the game's web site — the
// newest news items, whether the world is up and how many players are on it.
// Read anew from the site's news page on every call; nothing is kept.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace quorvin_lib::news {

struct Noticia {
    std::string fecha;      // the time element's `datetime`, as on the page; "" without one
    std::string fecha_txt;  // that element's content, cleaned; "" without one
    std::string titulo;     // the title link's content, cleaned
    std::string resumen;    // the first paragraph of the item's text, cleaned; "" without one
    std::string url;        // the title link's `href`, as on the page (not made absolute)

    bool operator==(const Noticia&) const = default;
};

struct Portada {
    std::vector<Noticia> noticias;           // at most MAX_NOTICIAS, in page order
    std::optional<bool> en_linea;            // the world is up / down / the page does not say
    std::optional<std::uint32_t> jugadores;  // players online now, when the page gives a readable count

    bool operator==(const Portada&) const = default;
};

inline constexpr std::size_t MAX_NOTICIAS = 6;

// A fragment of the page as one plain line: tags removed, six entities
// decoded, every run of Unicode white space made one space, none at the ends.
std::string texto(std::string_view fragment);

// Reads the news page. Never fails: what the page does not say is empty or null.
Portada parse(std::string_view page);

// GETs `site_url` + "/novedades" with a new short client trusting `roots`;
// the failure is the HTTP client's own.
// The longest news page that is read (a real one is some tens of kilobytes);
// a longer body fails the call like a broken one.
inline constexpr std::size_t PAGE_MAX_BYTES = 16u << 20;
std::expected<Portada, http::Error> fetch(std::string_view site_url, http::RootSet roots);
// The same with the build's SITE_URL and compiled-in roots.
std::expected<Portada, http::Error> fetch();

// Compact JSON, every field in declaration order, null for an absent value.
void write_compact(std::string& out, const Noticia& noticia);
void write_compact(std::string& out, const Portada& portada);
std::string to_compact(const Portada& portada);

}  // namespace quorvin_lib::news

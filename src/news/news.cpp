// The news records' JSON form and the page request.
#include "news/news.hpp"

#include "base/build_settings.hpp"
#include "base/utf8.hpp"
#include "json/write.hpp"
#include "manifest/manifest.hpp"

namespace quorvin_lib::news {

void write_compact(std::string& out, const Noticia& n) {
    out += "{\"fecha\":";
    json::write_string(out, n.fecha);
    out += ",\"fecha_txt\":";
    json::write_string(out, n.fecha_txt);
    out += ",\"titulo\":";
    json::write_string(out, n.titulo);
    out += ",\"resumen\":";
    json::write_string(out, n.resumen);
    out += ",\"url\":";
    json::write_string(out, n.url);
    out += '}';
}

void write_compact(std::string& out, const Portada& p) {
    out += "{\"noticias\":[";
    for (std::size_t i = 0; i < p.noticias.size(); ++i) {
        if (i > 0) out += ',';
        write_compact(out, p.noticias[i]);
    }
    out += "],\"en_linea\":";
    out += !p.en_linea ? "null" : *p.en_linea ? "true" : "false";
    out += ",\"jugadores\":";
    if (p.jugadores) json::write_number(out, *p.jugadores);
    else out += "null";
    out += '}';
}

std::string to_compact(const Portada& p) {
    std::string out;
    write_compact(out, p);
    return out;
}

std::expected<Portada, http::Error> fetch(std::string_view site_url, http::RootSet roots) {
    // A client of its own for every call: nothing, not even a connection,
    // carries over from one front page to the next.
    auto client = manifest::short_client(roots);
    auto body = client.get_text(std::string(site_url) + "/novedades", PAGE_MAX_BYTES);
    if (!body) return std::unexpected(std::move(body.error()));
    // UTF-8 whatever the headers claim; a broken byte costs one character, never the page.
    return parse(utf8::lossy(*body));
}

std::expected<Portada, http::Error> fetch() { return fetch(SITE_URL, http::compiled_roots()); }

}  // namespace quorvin_lib::news

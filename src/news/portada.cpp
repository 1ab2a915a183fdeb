#include "news/portada.hpp"

#include "base/build_settings.hpp"

namespace quorvin_lib {

std::expected<news::Portada, std::string> portada(std::string_view site_url, http::RootSet roots) {
    auto page = news::fetch(site_url, roots);
    // The client's text goes to the page as it stands; the page puts its own
    // wording in its place.
    if (!page) return std::unexpected(std::move(page.error().text));
    return std::move(*page);
}

std::expected<news::Portada, std::string> portada() { return portada(SITE_URL, http::compiled_roots()); }

}  // namespace quorvin_lib

#pragma once
// The body of the command `portada`: the news front page, or the HTTP
// client's own description of why the page could not be had.
#include <expected>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "news/news.hpp"

namespace quorvin_lib {

std::expected<news::Portada, std::string> portada(std::string_view site_url, http::RootSet roots);
// With the build's SITE_URL and compiled-in roots.
std::expected<news::Portada, std::string> portada();

}  // namespace quorvin_lib

// The sample site that scripts/run serves must read as a real news page:
// the launcher's own reader finds its items, world status and player count.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "news.hpp"

namespace {

std::string sample_page() {
    std::ifstream in(std::string(QUORVIN_SOURCE_DIR) + "/tools/sample_servers/novedades.html", std::ios::binary);
    EXPECT_TRUE(in);
    std::ostringstream all;
    all << in.rdbuf();
    std::string page = all.str();
    // The server writes its own origin into the links.
    for (auto at = page.find("{{ORIGIN}}"); at != std::string::npos; at = page.find("{{ORIGIN}}")) {
        page.replace(at, 10, "https://127.0.0.1:23456");
    }
    return page;
}

}  // namespace

TEST(SampleSite, NewsPageReadsWithEveryItemTitledAndDated) {
    auto portada = quorvin_lib::news::parse(sample_page());
    ASSERT_EQ(portada.noticias.size(), 5u);
    for (const auto& n : portada.noticias) {
        EXPECT_FALSE(n.titulo.empty());
        EXPECT_FALSE(n.fecha.empty()) << n.titulo;
        EXPECT_FALSE(n.fecha_txt.empty()) << n.titulo;
        EXPECT_FALSE(n.resumen.empty()) << n.titulo;
        EXPECT_TRUE(n.url.starts_with("https://127.0.0.1:23456/novedades#")) << n.url;
    }
    EXPECT_EQ(portada.noticias[0].titulo, "El faro vuelve a encenderse");
    EXPECT_EQ(portada.noticias[0].fecha, "2025-06-12T18:00:00+02:00");
    EXPECT_EQ(portada.noticias[0].fecha_txt, "12 de junio de 2025");
    EXPECT_EQ(portada.noticias[1].titulo, "Parche 0.9: mareas & tormentas");
}

TEST(SampleSite, WorldIsUpWithPlayers) {
    auto portada = quorvin_lib::news::parse(sample_page());
    EXPECT_EQ(portada.en_linea, std::optional<bool>(true));
    EXPECT_EQ(portada.jugadores, std::optional<std::uint32_t>(1287));
}

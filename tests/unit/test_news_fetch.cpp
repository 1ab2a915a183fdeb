// The front page fetched from a loopback HTTPS server: the request, a
// realistic page, broken bytes, refused answers and an empty body.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "https_fixture.hpp"
#include "manifest/manifest.hpp"
#include "news/news.hpp"
#include "news/portada.hpp"
#include "news_print.hpp"
#include "test_support/temp_dir.hpp"

using quorvin_lib::news::Noticia;
using quorvin_lib::news::Portada;

namespace {

std::string fixture(const std::string& name) {
    // From the source folder, not __FILE__: a compiler cache may have made that relative.
    return test_support::read_file(std::filesystem::path(QUORVIN_SOURCE_DIR) / "tests/fixtures/news" / name);
}

// An HTTPS server that answers /novedades with `status`, `body` and
// `content_type`, and remembers what it was asked.
struct NewsSite : https_fixture::Https {
    NewsSite(int status, std::string body, std::string content_type = "text/html; charset=utf-8") {
        server.routes().Get("/novedades", [=, this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex);
                target = req.target;
                user_agent = req.get_header_value("User-Agent");
                request_body = req.body;
            }
            res.status = status;
            res.set_content(body, content_type);
        });
        server.start();
    }

    std::string site() const { return server.url(); }

    std::mutex mutex;
    std::string target, user_agent, request_body;
};

}  // namespace

TEST(NewsFetch, RealisticPage) {
    // The charset the headers claim is not looked at: the body is UTF-8.
    NewsSite site(200, fixture("novedades.html"), "text/html; charset=windows-1252");
    const Portada expected{
        {
            {"2025-03-14T18:00:00+01:00", "14 de marzo de 2025", "Parche 0.9.4: pesca & mercados",
             "Llega la pesca en los lagos del norte y el mercado de Vel Amar abre sus puestos a \"todos\" los gremios.",
             "/novedades/2025/03/parche-0-9-4"},
            // The prize list is a nested list: the item ends at its first </li>.
            {"2025-03-07", "7 de marzo", "Torneo de primavera", "Inscripciones abiertas hasta el domingo. Premios:",
             "/novedades/evento?tipo=torneo&amp;ronda=1"},
            // The maintenance notice has no title link and is left out.
            {"", "", "Diario de desarrollo nº 12", "Hablamos del nuevo sistema de oficios y de lo que viene después.",
             "/novedades/diario-de-desarrollo-12"},
            {"2025-02-20", "20 de febrero", "Arte de la comunidad: \"Faros\"", "", "/novedades/arte-de-la-comunidad"},
            {"2025-02-11", "11 de febrero", "Preguntas y respuestas con el equipo",
             "Respondimos a vuestras preguntas sobre el PvP en la Marca Gris.", "https://foro.quorvin.example/t/4412"},
            {"2025-02-02", "2 de febrero", "Parche 0.9.3", "Correcciones de errores.", "/novedades/parche-0-9-3"},
        },
        true,
        312,
    };

    auto got = quorvin_lib::news::fetch(site.site(), site.roots());
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, expected);

    std::lock_guard lock(site.mutex);
    EXPECT_EQ(site.target, "/novedades");
    EXPECT_EQ(site.user_agent, "QuorvinLauncher/0.3.1");
    EXPECT_EQ(site.request_body, "");
}

TEST(NewsFetch, InvalidUtf8BytesBecomeReplacementCharacters) {
    std::string page = "<li class=\"novedad\"><h2 class=\"novedad-titulo\"><a href=\"/n\">Caf\xE9 con le\xF1"
                       "a</a></h2><div class=\"prosa\"><p>\xC3\xA1rbol \xF0\x9F\x8C</p></div></li>";
    NewsSite site(200, page, "text/html; charset=iso-8859-1");
    auto got = quorvin_lib::portada(site.site(), site.roots());
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->noticias.size(), 1u);
    EXPECT_EQ(got->noticias[0], (Noticia{"", "", "Caf\uFFFD con le\uFFFDa", "árbol \uFFFD", "/n"}));
}

TEST(NewsPortada, EmptyBodyGivesTheEmptyFrontPage) {
    NewsSite site(200, "");
    auto got = quorvin_lib::portada(site.site(), site.roots());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(quorvin_lib::news::to_compact(*got), R"({"noticias":[],"en_linea":null,"jugadores":null})");
}

TEST(NewsPortada, RefusedStatusIsTheClientsOwnText) {
    for (int status : {404, 503}) {
        NewsSite site(status, "<li class=\"novedad\"><h2 class=\"novedad-titulo\"><a href=\"/a\">A</a></h2></li>");
        auto got = quorvin_lib::portada(site.site(), site.roots());
        ASSERT_FALSE(got) << status;
        auto direct = quorvin_lib::manifest::short_client(site.roots()).get_text(site.site() + "/novedades");
        ASSERT_FALSE(direct);
        EXPECT_EQ(got.error(), direct.error().text);
        EXPECT_NE(got.error().find(std::to_string(status)), std::string::npos) << got.error();
    }
}

TEST(NewsPortada, APageThatNeverEndsStopsAtItsBound) {
    // A page that keeps coming would otherwise be held in memory until the
    // 30 s time-out: it fails at the bound, with the client's own text, and
    // the server has sent little more than the bound when the client goes
    // (what the sockets' buffers held besides).
    https_fixture::Https site;
    const std::string piece(1 << 16, 'x');
    std::atomic<std::uint64_t> sent{0};
    site.server.routes().Get("/novedades", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/html", [&](std::size_t, httplib::DataSink& sink) {
            if (!sink.write(piece.data(), piece.size())) return false;
            sent += piece.size();
            return true;
        });
    });
    site.server.start();
    auto got = quorvin_lib::portada(site.server.url(), site.roots());
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("longer than " + std::to_string(quorvin_lib::news::PAGE_MAX_BYTES) + " bytes"),
              std::string::npos)
        << got.error();
    site.server.stop();
    EXPECT_LT(sent.load(), quorvin_lib::news::PAGE_MAX_BYTES + 16u * 1024 * 1024);
}

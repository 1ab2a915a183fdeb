// The player window on the display-less backend: its settings, placement
// from the position file or in the default corner, the user's moves and
// their delayed save, closing, and the commands that act on it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <vector>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/logging.hpp"
#include "framework_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/temp_dir.hpp"
#include "tocadiscos/comandos.hpp"
#include "tocadiscos/estado.hpp"
#include "tocadiscos/ventana.hpp"

using namespace quorvin_lib::tocadiscos;
using namespace std::chrono_literals;
using framework::WindowEvent;
using framework_test::FakeWindow;
using test_support::read_file;

namespace {

constexpr const char* ARGS =
    "--disable-features=msWebOoUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required";

framework::Monitor work_area(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
    framework::Monitor m;
    m.bounds = {{x, y}, {w, h + 40}};
    m.work_area = {{x, y}, {w, h}};
    return m;
}

class Player : public ::testing::Test {
protected:
    Player() : env_("QUORVIN_TOCADISCOS", (dir_ / "tocadiscos").string()) {
        auto context = framework_test::small_context();
        context.config.windows[0].additional_browser_args = ARGS;
        framework::Builder builder;
        builder.manage<Estado>();
        app_ = framework_test::fake_app(std::move(builder), std::move(context));
        // One monitor with a 40-pixel taskbar at the bottom.
        app_.platform->prepare = [](FakeWindow& w) {
            w.current = std::optional{work_area(0, 0, 1920, 1040)};
            w.primary = w.current;
            w.monitors = std::vector{work_area(0, 0, 1920, 1040)};
            w.size = {388, 408};
        };
    }

    ~Player() override {
        // A user's move has a save thread waiting; let it end before the folder goes.
        if (estado().generacion > 0) std::this_thread::sleep_for(900ms);
    }

    std::filesystem::path position_file() const { return dir_ / "tocadiscos.posicion"; }
    std::shared_ptr<FakeWindow> player() { return app_.window("tocadiscos"); }
    Estado& estado() { return *app_.handle().state<Estado>(); }
    void moved(std::int32_t x, std::int32_t y) {
        player()->position = {x, y};
        app_.runtime->handle_window_event(*player(), WindowEvent{WindowEvent::Kind::moved, {x, y}, player()->size, 1});
    }

    test_support::TempDir dir_;
    test_support::ScopedEnv env_;
    framework_test::FakeApp app_;
};

}  // namespace

TEST_F(Player, BuiltWithItsSettingsInTheDefaultCorner) {
    abrir_ventana(app_.handle());
    ASSERT_NE(player(), nullptr);
    ASSERT_EQ(app_.platform->configs.size(), 1u);
    const auto& c = app_.platform->configs[0];
    EXPECT_EQ(c.label, "tocadiscos");
    EXPECT_EQ(c.url, "tocadiscos.html");
    EXPECT_EQ(c.title, "QUORVIN · Tocadiscos");
    EXPECT_EQ(c.width, 388);
    EXPECT_EQ(c.height, 408);
    EXPECT_FALSE(c.resizable);
    EXPECT_FALSE(c.decorations);
    EXPECT_TRUE(c.transparent);
    EXPECT_EQ(c.background_color, (framework::Rgba{0, 0, 0, 0}));
    EXPECT_TRUE(c.always_on_top);
    EXPECT_TRUE(c.skip_taskbar);
    EXPECT_FALSE(c.focus);
    EXPECT_TRUE(c.focusable);  // not focused when it opens, yet a click may focus it
    EXPECT_TRUE(c.visible);
    EXPECT_FALSE(c.x || c.y || c.center);
    EXPECT_EQ(c.additional_browser_args, ARGS);

    EXPECT_EQ(player()->position, (framework::PhysicalPosition{1512, 612}));
    EXPECT_EQ(estado().ultima_posicion.con([](auto& p) { return p; }), (Posicion{1512, 612}));
    EXPECT_FALSE(estado().colocada);
    // The launcher's own move, as the window reports it, is not the user's.
    moved(1512, 612);
    EXPECT_EQ(estado().generacion, 0u);
    EXPECT_FALSE(estado().colocada);

    // Opening again changes nothing.
    auto calls = player()->calls;
    abrir_ventana(app_.handle());
    EXPECT_EQ(app_.platform->created.size(), 1u);
    EXPECT_EQ(player()->calls, calls);
    std::this_thread::sleep_for(800ms);
    EXPECT_FALSE(std::filesystem::exists(position_file())) << "placing never saves";
}

TEST_F(Player, RestoredFromThePositionFileWhenItLiesInAWorkArea) {
    struct Case {
        const char* text;
        framework::PhysicalPosition expected;
        bool placed;
    };
    const Case cases[] = {
        {"100 200", {100, 200}, true},      {"100 200\n", {100, 200}, true},
        {"+100 200", {100, 200}, true},     {"-40 -40", {-40, -40}, true},
        {"1840 200", {1512, 612}, false},   {"100 960", {1512, 612}, false},
        {"-41 0", {1512, 612}, false},      {"100  200", {1512, 612}, false},
        {"100 200 300", {1512, 612}, false},
    };
    for (const auto& c : cases) {
        dir_.write("tocadiscos.posicion", c.text);
        estado().colocada = false;
        abrir_ventana(app_.handle());
        ASSERT_NE(player(), nullptr);
        EXPECT_EQ(player()->position, c.expected) << c.text;
        EXPECT_EQ(estado().colocada, c.placed) << c.text;
        cerrar_ventana(app_.handle());
        EXPECT_EQ(player(), nullptr);
        EXPECT_EQ(read_file(position_file()), c.text) << "restoring never rewrites the file";
    }
}

TEST_F(Player, APositionFileBeyondItsBoundGivesTheDefaultCorner) {
    // Both start with a position that would be restored, were they read.
    dir_.write("tocadiscos.posicion", "100 200");
    ASSERT_EQ(::truncate(position_file().c_str(), 100LL << 30), 0);  // claims 100 GB, holds none
    abrir_ventana(app_.handle());
    ASSERT_NE(player(), nullptr);
    EXPECT_EQ(player()->position, (framework::PhysicalPosition{1512, 612})) << "sparse";
    cerrar_ventana(app_.handle());

    // Really 100 MB, blanks after the numbers, which reading would trim away.
    dir_.write("tocadiscos.posicion", "100 200" + std::string(100u << 20, ' '));
    abrir_ventana(app_.handle());
    ASSERT_NE(player(), nullptr);
    EXPECT_EQ(player()->position, (framework::PhysicalPosition{1512, 612})) << "100 MB";
    EXPECT_FALSE(estado().colocada);
}

TEST_F(Player, WithoutMonitorsItStaysWhereTheSystemPutIt) {
    dir_.write("tocadiscos.posicion", "100 200");
    app_.platform->prepare = [](FakeWindow& w) {
        w.position = {7, 9};
        w.monitors = std::unexpected(framework::Error{"no display"});
        w.current = std::unexpected(framework::Error{"no display"});
        w.primary = std::optional<framework::Monitor>{};
    };
    abrir_ventana(app_.handle());
    EXPECT_EQ(player()->position, (framework::PhysicalPosition{7, 9}));
    EXPECT_FALSE(estado().ultima_posicion.con([](auto& p) { return p; }));

    // The current monitor failing, the primary one is taken.
    cerrar_ventana(app_.handle());
    app_.platform->prepare = [](FakeWindow& w) {
        w.current = std::unexpected(framework::Error{"not realised"});
        w.primary = std::optional{work_area(0, 0, 1920, 1040)};
    };
    abrir_ventana(app_.handle());
    EXPECT_EQ(player()->position, (framework::PhysicalPosition{1512, 612}));
}

TEST_F(Player, ABuildFailureLeavesNoWindowAndTheNextTryBuildsIt) {
    auto logger = quorvin_lib::logging::logger(quorvin_lib::logging::TOCADISCOS);
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    logger->sinks().push_back(sink);
    app_.platform->fail_create = framework::Error{"sin pantalla"};
    abrir_ventana(app_.handle());
    logger->sinks().pop_back();
    EXPECT_EQ(player(), nullptr);
    auto records = sink->last_raw();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_EQ(std::string(records[0].payload.begin(), records[0].payload.end()),
              "tocadiscos: no se pudo abrir la ventana: sin pantalla");
    app_.platform->fail_create.reset();
    abrir_ventana(app_.handle());
    EXPECT_NE(player(), nullptr);
}

TEST_F(Player, ADragIsSavedOnceAfterItsLastMove) {
    // The save threads' waits are held here and run when the test says: what
    // counts is which save runs after which moves, not how fast they came.
    struct Espera {
        std::chrono::milliseconds cuanto;
        std::function<void()> paso;
    };
    std::vector<Espera> esperas;
    auto diferir = [&](std::chrono::milliseconds cuanto, std::function<void()> paso) {
        esperas.push_back({cuanto, std::move(paso)});
    };
    auto mover = [&](std::int32_t x, std::int32_t y) {
        player()->position = {x, y};
        al_moverse(app_.handle(), WindowEvent{WindowEvent::Kind::moved, {x, y}, player()->size, 1}, diferir);
    };
    auto files_in_folder = [&] {
        std::size_t n = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_.path())) ++n;
        return n;
    };
    abrir_ventana(app_.handle());
    mover(400, 300);
    mover(450, 300);
    mover(500, 300);
    EXPECT_TRUE(estado().colocada);
    EXPECT_EQ(estado().generacion, 3u);
    ASSERT_EQ(esperas.size(), 3u) << "one wait per move";
    for (const auto& e : esperas) EXPECT_EQ(e.cuanto, 700ms);
    // The waits of the first two moves end with a later move made: no save.
    esperas[0].paso();
    esperas[1].paso();
    EXPECT_FALSE(std::filesystem::exists(position_file()));
    esperas[2].paso();
    EXPECT_EQ(read_file(position_file()), "500 300");
    // Written whole beside the target and renamed: nothing else is left there.
    EXPECT_EQ(files_in_folder(), 1u);

    // A drag that rested for its wait was saved; the next drag saves again.
    mover(600, 320);
    esperas[3].paso();
    EXPECT_EQ(read_file(position_file()), "600 320");
    mover(610, 330);
    mover(620, 340);
    esperas[5].paso();
    esperas[4].paso();  // out of order: still only the last move's
    EXPECT_EQ(read_file(position_file()), "620 340");
    EXPECT_EQ(files_in_folder(), 1u);

    // The next opening restores it.
    cerrar_ventana(app_.handle());
    abrir_ventana(app_.handle());
    EXPECT_EQ(player()->position, (framework::PhysicalPosition{620, 340}));
}

TEST_F(Player, CloseDestroysAtOnceAndAgainIsNothing) {
    cerrar_ventana(app_.handle());  // none: nothing
    abrir_ventana(app_.handle());
    auto w = player();
    cerrar_ventana(app_.handle());
    EXPECT_EQ(w->calls.back(), "destroy");
    EXPECT_EQ(std::count(w->calls.begin(), w->calls.end(), "close"), 0);
    EXPECT_EQ(player(), nullptr);
}

TEST_F(Player, SizeFitsAndKeepsTheBottomRightCorner) {
    tocadiscos_tamano(app_.handle(), 300, 200);  // no window: nothing
    abrir_ventana(app_.handle());
    auto w = player();
    tocadiscos_tamano(app_.handle(), 39.9, 200);
    EXPECT_TRUE(w->sizes.empty());

    tocadiscos_tamano(app_.handle(), 300, 200);
    ASSERT_EQ(w->sizes.size(), 1u);
    EXPECT_EQ(w->sizes[0], (framework::LogicalSize{300, 224}));
    EXPECT_EQ(w->position, (framework::PhysicalPosition{1600, 796}));
    // Its own move: neither saved nor marking the position as chosen.
    moved(1600, 796);
    EXPECT_FALSE(estado().colocada);
    EXPECT_EQ(estado().generacion, 0u);

    // Placed by the user: the top-left corner stays, held inside the work area.
    moved(1800, 900);
    w->size = {300, 224};
    tocadiscos_tamano(app_.handle(), 440, 480);
    EXPECT_EQ(w->sizes.back(), (framework::LogicalSize{440, 504}));
    EXPECT_EQ(w->position, (framework::PhysicalPosition{1480, 536}));

    // A failed query: nothing at all.
    w->fail = framework::Error{"gone"};
    tocadiscos_tamano(app_.handle(), 440, 480);
    EXPECT_EQ(w->sizes.size(), 2u);
}

// A size that grows one way and shrinks the other reaches the window manager
// at the old place first (the move waits for the shrink), and it pushes the
// window back inside the screen before the launcher's own move arrives.
TEST_F(Player, AMoveThatFitsTheLaunchersResizeIsNotTheUsers) {
    std::vector<std::function<void()>> esperas;
    auto diferir = [&](std::chrono::milliseconds, std::function<void()> paso) { esperas.push_back(std::move(paso)); };
    auto mover = [&](framework::PhysicalPosition p) {
        player()->position = p;
        al_moverse(app_.handle(), WindowEvent{WindowEvent::Kind::moved, p, player()->size, 1}, diferir);
    };
    struct Caso {
        double w, h;
        framework::PhysicalSize interior;
        framework::PhysicalPosition empuje, destino;  // the window manager's, then the launcher's
    };
    // From the default corner (1512, 612) of the 1920 by 1040 work area.
    for (const Caso& c : {Caso{440, 100, {440, 124}, {1480, 612}, {1460, 896}},
                          Caso{320, 480, {320, 504}, {1512, 536}, {1580, 516}}}) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        abrir_ventana(app_.handle());
        auto w = player();
        ASSERT_EQ(w->position, (framework::PhysicalPosition{1512, 612}));
        const auto movidas = estado().generacion.load();
        tocadiscos_tamano(app_.handle(), c.w, c.h);
        ASSERT_EQ(w->position, c.destino);
        w->size = c.interior;
        mover(c.empuje);
        mover(c.destino);
        EXPECT_FALSE(estado().colocada);
        EXPECT_EQ(estado().generacion, movidas);
        EXPECT_TRUE(esperas.empty()) << "nothing to save";

        // The same resize when the new size comes in a move of its own, at
        // the old place, and the push follows at that size.
        tocadiscos_tamano(app_.handle(), 388, 384);
        w->size = {388, 408};
        mover(w->position);
        tocadiscos_tamano(app_.handle(), c.w, c.h);
        ASSERT_EQ(w->position, c.destino);
        w->size = c.interior;
        mover({1512, 612});
        mover(c.empuje);
        mover(c.destino);
        EXPECT_FALSE(estado().colocada);
        for (auto& paso : esperas) paso();
        esperas.clear();
        EXPECT_FALSE(std::filesystem::exists(position_file())) << "nothing saved";

        // The user's drag at the new size is the user's, and is saved.
        mover({1000, 500});
        EXPECT_TRUE(estado().colocada);
        ASSERT_EQ(esperas.size(), 1u);
        esperas[0]();
        EXPECT_EQ(read_file(position_file()), "1000 500");

        cerrar_ventana(app_.handle());
        std::filesystem::remove(position_file());
        estado().colocada = false;
        esperas.clear();
    }
}

TEST_F(Player, OrderFilesAndTheirErrors) {
    EXPECT_EQ(tocadiscos_orden(app_.handle(), "info|"), (std::expected<void, std::string>{}));
    EXPECT_EQ(tocadiscos_orden(app_.handle(), "volumen|5"), (std::expected<void, std::string>{}));
    std::vector<std::pair<std::uint64_t, std::string>> orders;
    for (auto& e : std::filesystem::directory_iterator(dir_ / "tocadiscos")) {
        std::string name = e.path().filename();
        ASSERT_EQ(name.substr(0, 2), "o-") << name;
        ASSERT_EQ(name.substr(name.size() - 4), ".txt") << name;
        orders.emplace_back(std::stoull(name.substr(2, name.size() - 6)), read_file(e.path()));
    }
    std::sort(orders.begin(), orders.end());
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_LT(orders[0].first, orders[1].first);
    EXPECT_EQ(orders[0].second, "info|");
    EXPECT_EQ(orders[1].second, "volumen|5");

    EXPECT_EQ(tocadiscos_orden(app_.handle(), "INFO|x").error(), "orden no válida");

    // A folder that cannot be made: the system's own text.
    dir_.write("archivo", "x");
    {
        test_support::ScopedEnv blocked("QUORVIN_TOCADISCOS", (dir_ / "archivo" / "tocadiscos").string());
        EXPECT_EQ(tocadiscos_orden(app_.handle(), "info|").error(),
                  std::make_error_code(std::errc::not_a_directory).message());
    }
    // No folder at all; validation still comes first.
    test_support::ScopedEnv no_variable("QUORVIN_TOCADISCOS", std::nullopt);
    test_support::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
    test_support::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(tocadiscos_orden(app_.handle(), "info|").error(), "sin carpeta");
    EXPECT_EQ(tocadiscos_orden(app_.handle(), "info").error(), "orden no válida");
}

TEST_F(Player, UltimoAndCerrar) {
    EXPECT_EQ(tocadiscos_ultimo(estado()), std::nullopt);
    estado().ultimo.con([](std::optional<Ultimo>& u) { u = Ultimo{{{"estado", "suena"}}, Reloj::now()}; });
    EXPECT_EQ(tocadiscos_ultimo(estado()), R"({"estado":"suena","tipo":"estado"})");

    abrir_ventana(app_.handle());
    tocadiscos_cerrar(app_.handle(), estado(), "7");
    auto first = estado().cierre.con([](auto& c) { return c; });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->clave, "7");
    EXPECT_FALSE(first->visto_silencio);
    EXPECT_NE(player(), nullptr) << "closed by the posted task, after the answer";
    app_.platform->drain();
    EXPECT_EQ(player(), nullptr);

    tocadiscos_cerrar(app_.handle(), estado(), "no validada");
    auto second = estado().cierre.con([](auto& c) { return c; });
    EXPECT_EQ(second->clave, "no validada");
    EXPECT_GE(second->instante, first->instante);
    app_.platform->drain();  // nothing to close: nothing happens
}

// The music player's rules as tables: the state file, its validation, the
// close record, the page's state object, the order text, the position file,
// and the window's pixel arithmetic at fractional scales too.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tocadiscos/carpeta.hpp"
#include "tocadiscos/estado.hpp"
#include "tocadiscos/geometria.hpp"
#include "tocadiscos/intercambio.hpp"
#include "tocadiscos/mapa.hpp"
#include "test_support/temp_dir.hpp"

using namespace quorvin_lib::tocadiscos;
using namespace std::chrono_literals;

namespace {

// Test monitor whose bounds equal its work area; the scale defaults to 1.0.
framework::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1.0) {
    framework::Monitor m;
    m.work_area = {{x, y}, {w, h}};
    m.bounds = m.work_area;
    m.scale_factor = scale;
    return m;
}

}  // namespace

// Each text is split into lines, and each line is split at its first '='. Blanks, including
// non-ASCII ones, are trimmed from key and value. A later duplicate key replaces the earlier one,
// and lines without '=' are dropped.
TEST(TocadiscosLeer, LinesKeysAndValues) {
    struct Case {
        const char* name;
        std::string text;
        Mapa expected;
    };
    // The byte-order mark is not stripped, so it becomes part of the first key.
    const std::string bom = "\xEF\xBB\xBF";
    const Case cases[] = {
        {"lf", "estado=suena\nclave=7\n", {{"estado", "suena"}, {"clave", "7"}}},
        {"crlf reads like lf", "estado=suena\r\nclave=7\r\n", {{"estado", "suena"}, {"clave", "7"}}},
        {"last line without a break counts", "estado=suena\nclave=7", {{"estado", "suena"}, {"clave", "7"}}},
        {"blanks around = and after the value", "  estado \t=  suena  \n", {{"estado", "suena"}}},
        {"unicode blanks trimmed", "estado\xC2\xA0=\xE3\x80\x80suena\xE2\x80\x83\n", {{"estado", "suena"}}},
        {"two = split at the first", "ms=1=2\n", {{"ms", "1=2"}}},
        {"empty key", "=x\n", {{"", "x"}}},
        {"line without = skipped", "hola\nestado=suena\n", {{"estado", "suena"}}},
        {"later key wins", "vol=10\nvol=20\n", {{"vol", "20"}}},
        {"bom stays in the first key", bom + "estado=suena\n", {{bom + "estado", "suena"}}},
        {"invalid utf-8 becomes U+FFFD", "vid=a\xFF" "b\n", {{"vid", "a\xEF\xBF\xBD" "b"}}},
        {"a lone cr inside a line stays", "a=b\rc\n", {{"a", "b\rc"}}},
        // Not before a line feed, so not cut with it: trimmed as a blank.
        {"a cr ending the last line", "estado=suena\r", {{"estado", "suena"}}},
        {"a cr before the cr lf", "estado=suena\r\r\n", {{"estado", "suena"}}},
        {"empty text", "", {}},
        {"only a break", "\n", {}},
    };
    // Whole maps are compared, so an extra or missing key fails the case as well.
    for (const auto& c : cases) EXPECT_EQ(leer_texto(c.text), c.expected) << c.name;
}

// Both a missing path and a folder give nullopt rather than an empty map.
TEST(TocadiscosLeer, AFileThatCannotBeReadIsNoMap) {
    test_support::TempDir dir;
    EXPECT_EQ(leer(dir / "estado.txt"), std::nullopt);
    EXPECT_EQ(leer(dir.path()), std::nullopt);  // a folder is no state file
    auto file = dir.write("estado.txt", "estado=suena\n");
    EXPECT_EQ(leer(file), (Mapa{{"estado", "suena"}}));
}

// Every state file a game writes is read, the longest one the keys' rules
// allow included; only one past the bound is no state file.
TEST(TocadiscosLeer, EveryStateAGameWritesIsReadAndALongerFileIsNot) {
    // Every known key at the longest length valido allows: 31 for clave, 15 digits for each
    // numeric key and 11 characters for vid, in CR LF lines. It must be read, so MAXIMO_LEIDO is
    // at least its size.
    const std::string longest = "estado=silenciado\r\nclave=" + std::string(31, '9') + "\r\nvid=Qv0Tocadisc\r\n" +
                                "seq=999999999999999\r\nms=999999999999999\r\nvol=999999999999999\r\n" +
                                "general=999999999999999\r\ndentro=999999999999999\r\nyo=999999999999999\r\n" +
                                "tipo=estado\r\n";
    // The last case is MAXIMO_LEIDO − 12 spaces plus the 13 bytes of "estado=suena\n", which is
    // MAXIMO_LEIDO + 1 bytes in all.
    const struct {
        const char* name;
        std::string text;
        bool read;
    } cases[] = {
        // What the sample game writes half a minute in (66 bytes).
        {"the sample game's, ms of five digits",
         "estado=suena\nclave=4096^17\nvid=Qv0Tocadisc\nseq=12\nms=30012\nvol=70\n", true},
        {"every known key at its longest, in CR LF lines", longest, true},
        {"one byte past the bound", std::string(MAXIMO_LEIDO - 12, ' ') + "estado=suena\n", false},
    };
    test_support::TempDir dir;
    for (const auto& c : cases) {
        auto file = dir.write("estado.txt", c.text);
        auto got = leer(file);
        ASSERT_EQ(got.has_value(), c.read) << c.name << " (" << c.text.size() << " bytes)";
        if (!got) continue;
        // leer's map must match leer_texto of the same text, so reading a file adds only the size
        // bound.
        EXPECT_EQ(*got, leer_texto(c.text)) << c.name;
        EXPECT_TRUE(valido(*got)) << c.name;
    }
}

// vid must be exactly 11 characters from letters, digits, '-' and '_'. clave takes up to 31 digits
// and '^', and may be empty. Numeric keys take ASCII digits only, with no sign or blank, and may
// be empty; seq allows 15 digits but not 16. Keys valido does not know are not checked.
TEST(TocadiscosValido, KnownKeysKeepTheirRules) {
    struct Case {
        Mapa map;
        bool ok;
    };
    const Case cases[] = {
        {{}, true},
        {{{"vid", "dQw4w9WgXcQ"}}, true},
        {{{"vid", "a-b_c123XYZ"}}, true},
        {{{"vid", "dQw4w9WgXc"}}, false},     // 10
        {{{"vid", "dQw4w9WgXcQQ"}}, false},   // 12
        {{{"vid", "dQw4w9.gXcQ"}}, false},    // full stop
        {{{"vid", ""}}, false},               // exactly 11, the empty text too
        {{{"clave", ""}}, true},
        {{{"clave", "12^34"}}, true},
        {{{"clave", std::string(31, '9')}}, true},
        {{{"clave", std::string(32, '9')}}, false},
        {{{"clave", "12a"}}, false},
        {{{"ms", "0009"}}, true},
        {{{"vol", ""}}, true},
        {{{"vol", "-1"}}, false},
        {{{"seq", std::string(15, '1')}}, true},
        {{{"seq", std::string(16, '1')}}, false},
        {{{"general", "+1"}}, false},
        {{{"dentro", "\xD9\xA3"}}, false},  // an Arabic-Indic digit is no ASCII digit
        {{{"yo", "1 "}}, false},
        {{{"estado", "cualquiera"}, {"otra", "\xFF"}}, true},  // unknown keys are not tested
    };
    for (const auto& c : cases) EXPECT_EQ(valido(c.map), c.ok) << nlohmann::json(c.map).dump();
}

// The estado value must match one of three texts byte for byte, so case and a trailing blank
// matter. A missing estado is no music.
TEST(TocadiscosHayMusica, ExactStatesOnly) {
    for (const char* e : {"suena", "silenciado", "otros"}) EXPECT_TRUE(hay_musica({{"estado", e}})) << e;
    for (const char* e : {"Suena", "nada", "", "suena "}) EXPECT_FALSE(hay_musica({{"estado", e}})) << e;
    EXPECT_FALSE(hay_musica({}));
}

// The close at t0 has key 7. The same key with suena is held up to and including t0+8 s, and at 9
// s it is released and the record dropped. silenciado and otros hold at any time with any key and
// keep the record. Every other case releases and clears it.
TEST(TocadiscosBloqueado, CloseHoldsForTheSameJukeboxForEightSeconds) {
    const Instante t0 = Instante{} + 1000s;
    auto closed = [&](const char* clave) {
        auto e = std::make_unique<Estado>();
        // con runs the callback on the stored optional close record and returns the callback's
        // result; record uses it to read a copy.
        e->cierre.con([&](std::optional<Cierre>& c) { c = Cierre{clave, t0, false}; });
        return e;
    };
    auto record = [](Estado& e) { return e.cierre.con([](std::optional<Cierre>& c) { return c; }); };
    const Mapa suena7{{"estado", "suena"}, {"clave", "7"}};

    Estado nothing;
    EXPECT_FALSE(bloqueado(nothing, suena7, t0));
    EXPECT_FALSE(record(nothing));

    struct Case {
        const char* name;
        Mapa map;
        Instante at;
        bool held;
        bool record_stays;
    };
    const Case cases[] = {
        {"same key 3 s later", suena7, t0 + 3s, true, true},
        {"same key exactly 8 s later", suena7, t0 + 8s, true, true},
        {"same key 9 s later", suena7, t0 + 9s, false, false},
        {"another key", {{"estado", "suena"}, {"clave", "8"}}, t0 + 1s, false, false},
        {"no key", {{"estado", "suena"}}, t0 + 1s, false, false},
        {"muted, any key", {{"estado", "silenciado"}, {"clave", "99"}}, t0 + 60s, true, true},
        {"otros", {{"estado", "otros"}}, t0 + 1s, true, true},
        {"nada", {{"estado", "nada"}}, t0 + 1s, false, false},
        {"no estado", {}, t0 + 1s, false, false},
    };
    for (const auto& c : cases) {
        // A fresh state for each case, because bloqueado may clear the record.
        auto e = closed("7");
        EXPECT_EQ(bloqueado(*e, c.map, c.at), c.held) << c.name;
        EXPECT_EQ(record(*e).has_value(), c.record_stays) << c.name;
    }

    // Silence, then music again: the close is forgotten, whatever the key.
    auto e = closed("7");
    EXPECT_TRUE(bloqueado(*e, {{"estado", "silenciado"}}, t0 + 1s));
    ASSERT_TRUE(record(*e));
    EXPECT_TRUE(record(*e)->visto_silencio);
    EXPECT_FALSE(bloqueado(*e, suena7, t0 + 2s));
    EXPECT_FALSE(record(*e));
}

// Members come out in byte order: "B" before "b", and the two-byte "ñ" after every ASCII key.
// tipo:"estado" is added unless tipo is present. ms is advanced by whole elapsed milliseconds:
// 1000 + 2500 = 3500, and "+0009" after 1999999 µs gives 9 + 1999 = 2008.
TEST(TocadiscosAJson, MembersInByteOrderAndMsAdvanced) {
    const Instante now = Instante{} + 5000s;
    struct Case {
        const char* name;
        Mapa map;
        Instante since;
        std::string expected;
    };
    const Case cases[] = {
        {"ms advanced by 2.5 s", {{"estado", "suena"}, {"ms", "1000"}}, now - 2500ms,
         R"({"estado":"suena","ms":"3500","tipo":"estado"})"},
        {"leading zeros and sign go", {{"ms", "+0009"}}, now - 1999999us, R"({"ms":"2008","tipo":"estado"})"},
        {"no ms", {{"estado", "suena"}, {"clave", "7"}}, now - 1s, R"({"clave":"7","estado":"suena","tipo":"estado"})"},
        {"own tipo", {{"tipo", "x"}}, now, R"({"tipo":"x"})"},
        {"ms not a number stays", {{"ms", "12a"}}, now - 1s, R"({"ms":"12a","tipo":"estado"})"},
        {"ms empty stays", {{"ms", ""}}, now - 1s, R"({"ms":"","tipo":"estado"})"},
        {"ms above 64 bits stays", {{"ms", "18446744073709551616"}}, now - 1s,
         R"({"ms":"18446744073709551616","tipo":"estado"})"},
        {"ms at the 64-bit top does not wrap", {{"ms", "18446744073709551615"}}, now - 1s,
         R"({"ms":"18446744073709551615","tipo":"estado"})"},
        {"byte order, upper case first, escapes", {{"b", "\"q\""}, {"B", "\n"}, {"\xC3\xB1", "x"}}, now,
         R"({"B":"\n","b":"\"q\"","tipo":"estado","ñ":"x"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(a_json(c.map, c.since, now), c.expected) << c.name;
}

// Only the lowercase verbs listed are accepted, each followed by '|'. The argument may be empty
// but must hold no CR or LF. Its bound is 300 bytes: 150 "ñ" (300 bytes) pass, while 150 "ñ" plus
// "a" (301 bytes, only 151 characters) fail.
TEST(TocadiscosOrden, VerbBarAndArgumentRules) {
    std::string two_byte;
    for (int i = 0; i < 150; ++i) two_byte += "\xC3\xB1";
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"info|", true},
        {"info|a|b", true},
        {"error|x", true},
        {"volumen|50", true},
        {"escuchar|7", true},
        {"silenciar|123^4", true},
        {"info|" + std::string(300, 'a'), true},
        {"info|" + std::string(301, 'a'), false},
        {"info|" + two_byte, true},
        {"info|" + two_byte + "a", false},
        {"INFO|x", false},
        {"Info|x", false},
        {"info", false},
        {"abcdef|x", false},
        {"volumen|5\n0", false},
        {"volumen|5\r", false},
        {"|info", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(orden_valida(c.text), c.ok) << c.text.substr(0, 40);
}

// Each order lands as o-<n>.txt holding exactly the text, with no trailing line end.
TEST(TocadiscosOrden, WrittenWholeUnderItsFinalName) {
    test_support::TempDir dir;
    ASSERT_TRUE(escribir_orden(dir.path(), "info|", 42));
    ASSERT_TRUE(escribir_orden(dir.path(), "volumen|1", 43));
    std::vector<std::string> names;
    // Listing the folder also shows that no temporary file is left behind.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"o-42.txt", "o-43.txt"}));
    EXPECT_EQ(test_support::read_file(dir / "o-42.txt"), "info|");
    // A folder that is not there: the system's own text, and nothing under the final name.
    auto failed = escribir_orden(dir / "falta", "info|", 44);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
}

TEST(TocadiscosOrden, TheGameNeverSeesAnOrderUnderItsFinalNameBeforeItIsWhole) {
    test_support::TempDir dir;
    // The non-blocking descriptor lets the read loop end once the queued events are drained,
    // instead of waiting. The events were queued while escribir_orden ran.
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO), 0);
    ASSERT_TRUE(escribir_orden(dir.path(), "volumen|50", 42));

    // What a game watching the folder is told, in order.
    std::vector<std::pair<std::uint32_t, std::string>> seen;
    // The alignment makes the cast of the event at the start of the buffer valid. Events follow
    // one another as a header plus len name bytes.
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            // len is zero when the event carries no name; every event watched here names a file.
            seen.emplace_back(e->mask, e->len ? e->name : "");
            // This steps past the header and its padded name to the next event in the same read.
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    using Seen = std::vector<std::pair<std::uint32_t, std::string>>;
    // Written whole under the temporary name, then moved: the final name
    // only ever appears with every byte in it.
    EXPECT_EQ(seen, (Seen{{IN_CREATE, "t-42.tmp"},
                          {IN_MODIFY, "t-42.tmp"},
                          {IN_CLOSE_WRITE, "t-42.tmp"},
                          {IN_MOVED_FROM, "t-42.tmp"},
                          {IN_MOVED_TO, "o-42.txt"}}));
    EXPECT_EQ(test_support::read_file(dir / "o-42.txt"), "volumen|50");
}

// Two signed 32-bit integers separated by exactly one space, each with an optional '+' or '-'.
// Leading blanks and a final LF or CR LF are allowed. A trailing space, a tab, a third number or
// anything out of int range is refused.
TEST(TocadiscosPosicion, FileText) {
    struct Case {
        const char* text;
        std::optional<Posicion> expected;
    };
    const Case cases[] = {
        {"100 200", Posicion{100, 200}},
        {"1308 398\n", Posicion{1308, 398}},
        {"  -40 -40\r\n", Posicion{-40, -40}},
        {"+5 +6", Posicion{5, 6}},
        {"2147483647 -2147483648", Posicion{2147483647, -2147483647 - 1}},
        {"2147483648 0", std::nullopt},
        {"100  200", std::nullopt},
        {"100 200 300", std::nullopt},
        {"100", std::nullopt},
        {"100 ", std::nullopt},
        {" 200", std::nullopt},
        {"a b", std::nullopt},
        {"1.5 2", std::nullopt},
        {"- 2", std::nullopt},
        {"100\t200", std::nullopt},
        {"", std::nullopt},
        {"1 2\xFF", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(leer_posicion(c.text), c.expected) << c.text;
    // The position is written as "x y" with no line end.
    EXPECT_EQ(escribir_posicion({1308, 398}), "1308 398");
    EXPECT_EQ(escribir_posicion({-40, 7}), "-40 7");
}

// On a 1920×1040 work area at the origin, x may run from -40 to 1839 and y from -40 to 959. Any
// monitor in the list can accept a point, and an empty list accepts none.
TEST(TocadiscosGeometria, RestoreRuleOnTheWorkArea) {
    const std::vector<framework::Monitor> one{monitor(0, 0, 1920, 1040)};
    struct Case {
        Posicion p;
        bool ok;
    };
    const Case cases[] = {
        {{100, 200}, true},   {{1840, 200}, false}, {{1839, 200}, true}, {{100, 960}, false},
        {{100, 959}, true},   {{-40, -40}, true},   {{-41, 0}, false},   {{0, -41}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(restaurable(c.p, one), c.ok) << c.p.x << " " << c.p.y;
    // A second monitor to the right takes what the first does not.
    const std::vector<framework::Monitor> two{monitor(0, 0, 1920, 1040), monitor(1920, 0, 1280, 1024)};
    // The second monitor starts at x 1920, and its lower bound of 1920 − 40 = 1880 lets x 1900
    // through.
    EXPECT_TRUE(restaurable({1900, 200}, two));
    EXPECT_FALSE(restaurable({1900, 200}, one));
    EXPECT_FALSE(restaurable({100, 200}, std::vector<framework::Monitor>{}));
}

// The corner is the area's end minus (408·s, 428·s). At 1.5: 1920 − 612 = 1308 and 1040 − 642 =
// 398. At 1.25: 1920 − 510 = 1410 and 1040 − 535 = 505.
TEST(TocadiscosGeometria, DefaultCornerAtEachScale) {
    const framework::PhysicalRect area{{0, 0}, {1920, 1040}};
    EXPECT_EQ(esquina(area, 1.0), (Posicion{1512, 612}));
    EXPECT_EQ(esquina(area, 1.25), (Posicion{1410, 505}));
    EXPECT_EQ(esquina(area, 1.5), (Posicion{1308, 398}));
    EXPECT_EQ(esquina(area, 2.0), (Posicion{1104, 184}));
    // An area offset to (1920, 100) adds its origin: 3200 − 408 = 2792 and 1000 − 428 = 572.
    EXPECT_EQ(esquina({{1920, 100}, {1280, 900}}, 1.0), (Posicion{2792, 572}));
}

// Widths below 40 or heights below 20 give nullopt. Otherwise the width is clamped to 40…440 and
// the height to 20…480, plus 24 rows; for example 1000×1000 becomes 440×504. An unplaced window
// keeps its bottom-right corner: 1512+388 = 1900 and 1900 − 440 = 1460.
TEST(TocadiscosGeometria, FitAndClampOfTheAskedSize) {
    const framework::PhysicalRect area{{0, 0}, {1920, 1040}};
    const Ventana corner{{1512, 612}, {388, 408}, 1.0};
    struct Case {
        const char* name;
        double w, h;
        Ventana window;
        bool placed;
        std::optional<framework::PhysicalRect> area;
        std::optional<Ajuste> expected;
    };
    const Case cases[] = {
        {"below 40 wide", 39.9, 100, corner, false, area, std::nullopt},
        {"below 20 high", 100, 19, corner, false, area, std::nullopt},
        {"smallest", 40, 20, corner, false, area, Ajuste{{40, 44}, {1860, 976}}},
        {"largest", 1000, 1000, corner, false, area, Ajuste{{440, 504}, {1460, 516}}},
        {"bottom-right corner kept", 300, 200, corner, false, area, Ajuste{{300, 224}, {1600, 796}}},
        {"placed: top-left kept, then held inside", 440, 480, {{1800, 900}, {388, 408}, 1.0}, true, area,
         Ajuste{{440, 504}, {1480, 536}}},
        {"no monitor: not held", 440, 480, {{1800, 900}, {388, 408}, 1.0}, true, std::nullopt,
         Ajuste{{440, 504}, {1800, 900}}},
        {"larger than the area lines up left and top", 440, 480, {{50, 50}, {388, 408}, 1.0}, true,
         framework::PhysicalRect{{10, 20}, {300, 300}}, Ajuste{{440, 504}, {10, 20}}},
        {"scale 1.5", 300, 200, {{1308, 398}, {582, 612}, 1.5}, false, area, Ajuste{{300, 224}, {1440, 674}}},
        {"scale 1.25 cuts the fraction", 301, 201, {{1410, 505}, {485, 510}, 1.25}, false, area,
         Ajuste{{301, 225}, {1519, 734}}},
    };
    for (const auto& c : cases) {
        auto got = ajustar(c.w, c.h, c.window, c.placed, c.area);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->interior, c.expected->interior) << c.name;
        EXPECT_EQ(got->destino, c.expected->destino) << c.name;
    }
}

// A variable folder is used as given. Without it, a fixed subpath under the config folder is used,
// and with neither the result is nullopt.
TEST(TocadiscosCarpeta, FolderAndPositionFilePaths) {
    const std::expected<std::filesystem::path, framework::Error> config = std::filesystem::path("/home/u/.config");
    const std::expected<std::filesystem::path, framework::Error> none = std::unexpected(framework::Error{"unknown path"});
    EXPECT_EQ(carpeta_de("/d/tocadiscos", none), std::filesystem::path("/d/tocadiscos"));
    EXPECT_EQ(carpeta_de(nullptr, config), std::filesystem::path("/home/u/.config/otcr/otclient/otclient/tocadiscos"));
    EXPECT_EQ(carpeta_de(nullptr, none), std::nullopt);

    const std::expected<std::filesystem::path, framework::Error> app = std::filesystem::path("/home/u/.config/app");
    struct Case {
        const char* variable;
        std::optional<std::filesystem::path> expected;
    };
    // The variable's last extension, if any, is replaced by ".posicion", and a trailing slash is
    // ignored. A dot in a parent folder's name does not count as an extension. When the variable
    // is unset, the file tocadiscos-posicion.txt in the app folder is used.
    const Case cases[] = {
        {"/d/tocadiscos", "/d/tocadiscos.posicion"},
        {"/d/musica.dat", "/d/musica.posicion"},
        {"/d/a.b.c", "/d/a.b.posicion"},
        {"/d/tocadiscos/", "/d/tocadiscos.posicion"},
        {"/d.x/tocadiscos", "/d.x/tocadiscos.posicion"},
        {nullptr, "/home/u/.config/app/tocadiscos-posicion.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(ruta_posicion_de(c.variable, app), c.expected) << (c.variable ? c.variable : "unset");
    EXPECT_EQ(ruta_posicion_de(nullptr, none), std::nullopt);

    // padre ignores a trailing slash, and for the root it gives an empty path.
    EXPECT_EQ(padre("/d/tocadiscos"), std::filesystem::path("/d"));
    EXPECT_EQ(padre("/d/tocadiscos/"), std::filesystem::path("/d"));
    EXPECT_EQ(padre("/"), std::filesystem::path());
}

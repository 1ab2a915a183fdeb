// Reading the news page: a large ordinary page, and pages that the item
// pattern would have to rescan to the end for every opening, and an item whose
// time element never closes its opening tag.
#include <benchmark/benchmark.h>

#include <string>

#include "news.hpp"
#include "news_pattern.hpp"

namespace {

namespace news = quorvin_lib::news;

constexpr std::size_t FIVE_MB = 5 * 1024 * 1024;

std::string repeated(std::string_view unit, std::size_t size) {
    std::string out;
    out.reserve(size + unit.size());
    while (out.size() < size) out += unit;
    return out;
}

// One titled item's block: time openings without their '>', then one
// "</time>". Every opening reaches the same '>' and finds no "</time>" after
// it, so a backtracking search retries every later `datetime="` from every
// opening.
std::string unclosed_times(std::size_t size) {
    return "<h2 class=\"novedad-titulo\"><a href=\"/a\">A</a></h2>" + repeated("<time datetime=\"x\"", size) +
           "</time>";
}

// Thousands of complete items; the status marker and the player count come
// last, so their searches cross the whole page.
std::string many_items() {
    std::string page = "<html><body><ul class=\"novedades\">\n";
    std::string items = repeated(
        "<li class=\"novedad\"><article><time datetime=\"2025-03-14\">14 de marzo</time>"
        "<h3 class=\"novedad-titulo\"><a href=\"/novedades/parche\">Parche &amp; <em>mejoras</em></a></h3>"
        "<div class=\"prosa\"><p>Arreglos del &quot;puerto&quot;\n y del mercado.</p><p>Más.</p></div>"
        "</article></li>\n",
        FIVE_MB - 200);
    page += items;
    page += "</ul><div class=\"estado-mundo es-arriba\"></div><dl><dt>Jugadores ahora</dt><dd>1234</dd></dl>";
    return page;
}

const std::string& page_of(int which) {
    static const std::string pages[] = {
        many_items(),
        // Openings and nothing that closes them.
        repeated("<li class=\"novedad\">", FIVE_MB),
        // The same with one closing tag at the very start, before every opening.
        "</li>" + repeated("<li class=\"novedad\">", FIVE_MB),
        // The same with one closing tag at the end: the first opening takes the whole page as its block.
        repeated("<li class=\"novedad\">", FIVE_MB) + "</li>",
        // One item whose block is time openings that never close their tag.
        "<li class=\"novedad\">" + unclosed_times(FIVE_MB) + "</li>",
    };
    return pages[which];
}

void BM_Parse(benchmark::State& state) {
    const std::string& page = page_of(static_cast<int>(state.range(0)));
    std::size_t items = 0;
    for (auto _ : state) {
        auto p = news::parse(page);
        items = p.noticias.size();
        benchmark::DoNotOptimize(p);
    }
    state.counters["bytes"] = static_cast<double>(page.size());
    state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_Parse)
    ->ArgName("page")  // 0 many items, 1 unterminated, 2 closing first, 3 closing last, 4 unclosed times
    ->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)
    ->Unit(benchmark::kMillisecond);

// The item pattern walked over unterminated openings without cutting the text
// at the last closing tag first. JIT (jit:1) stays linear on its own; the
// interpreter (jit:0) rescans to the end for every opening, so its cost grows
// with the square of the size: 64 KiB only, 5 MB would take hours.
void BM_ItemPatternUnwindowed(benchmark::State& state) {
    std::string page = repeated("<li class=\"novedad\">", static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        news::Pattern item{R"re((?s)<li class="novedad">(.*?)</li>)re", state.range(1) != 0};
        std::size_t found = 0;
        for (std::size_t at = 0;;) {
            auto m = item.find(page, at);
            if (!m) break;
            at = m->end();
            ++found;
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["bytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_ItemPatternUnwindowed)
    ->ArgNames({"bytes", "jit"})
    ->Args({64 << 10, 0})
    ->Args({FIVE_MB, 1})
    ->Unit(benchmark::kMillisecond);

// The time element alone on the unclosed-times block: by hand (pcre:0), as
// the reader searches it, and with PCRE2 (pcre:1, JIT) on the pattern, as it
// once did. PCRE2 is quadratic here, so small blocks only (the 5 MB page took
// it 11 minutes).
void BM_TimeElement(benchmark::State& state) {
    const std::string block = unclosed_times(static_cast<std::size_t>(state.range(0)));
    const bool pcre = state.range(1) != 0;
    news::Pattern time{news::TIME_PATTERN};
    bool found = false;
    for (auto _ : state) {
        found = (pcre ? time.find(news::through_last(block, "</time>")) : news::time_element(block)).has_value();
        benchmark::DoNotOptimize(found);
    }
    state.counters["bytes"] = static_cast<double>(block.size());
    state.counters["found"] = found;
}
BENCHMARK(BM_TimeElement)
    ->ArgNames({"bytes", "pcre"})
    ->Args({80 << 10, 1})
    ->Args({320 << 10, 1})
    ->Args({80 << 10, 0})
    ->Args({320 << 10, 0})
    ->Args({FIVE_MB, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

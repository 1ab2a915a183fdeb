// Reading the news page: a large ordinary page, and pages that the item
// pattern would have to rescan to the end for every opening, and an item whose
// time element never closes its opening tag.
//
// Target: reading stays linear on every page, malformed ones included: the
// parse's cost per byte at 5 MB is at most 1.5x its cost at 1 MB (a rescan
// for every opening would make it 5x). Both sizes are measured in the same
// run, so a loaded machine slows both alike.
//
//   bench/run news
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "news/news.hpp"
#include "news/pattern.hpp"

namespace {

namespace news = quorvin_lib::news;

constexpr std::size_t MB = 1024 * 1024;
constexpr std::size_t FIVE_MB = 5 * MB;
// The two sizes the target compares, in MB.
constexpr int SMALL_MB = 1;
constexpr int LARGE_MB = 5;
constexpr double MOST_PER_BYTE_RATIO = 1.5;
constexpr int PAGES = 5;
const char* const PAGE_NAMES[PAGES] = {"many items", "unterminated", "closing first", "closing last",
                                       "unclosed times"};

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
std::string many_items(std::size_t size) {
    std::string page = "<html><body><ul class=\"novedades\">\n";
    std::string items = repeated(
        "<li class=\"novedad\"><article><time datetime=\"2025-03-14\">14 de marzo</time>"
        "<h3 class=\"novedad-titulo\"><a href=\"/novedades/parche\">Parche &amp; <em>mejoras</em></a></h3>"
        "<div class=\"prosa\"><p>Arreglos del &quot;puerto&quot;\n y del mercado.</p><p>Más.</p></div>"
        "</article></li>\n",
        size - 200);
    page += items;
    page += "</ul><div class=\"estado-mundo es-arriba\"></div><dl><dt>Jugadores ahora</dt><dd>1234</dd></dl>";
    return page;
}

std::string make_page(int which, std::size_t size) {
    switch (which) {
        case 0: return many_items(size);
        // Openings and nothing that closes them.
        case 1: return repeated("<li class=\"novedad\">", size);
        // The same with one closing tag at the very start, before every opening.
        case 2: return "</li>" + repeated("<li class=\"novedad\">", size);
        // The same with one closing tag at the end: the first opening takes the whole page as its block.
        case 3: return repeated("<li class=\"novedad\">", size) + "</li>";
        // One item whose block is time openings that never close their tag.
        default: return "<li class=\"novedad\">" + unclosed_times(size) + "</li>";
    }
}

// Each page is made once, when first measured.
const std::string& page_of(int which, int mb) {
    static std::map<std::pair<int, int>, std::string> pages;
    auto [at, made] = pages.try_emplace({which, mb});
    if (made) at->second = make_page(which, static_cast<std::size_t>(mb) * MB);
    return at->second;
}

void BM_Parse(benchmark::State& state) {
    const std::string& page = page_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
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
    ->ArgNames({"page", "mb"})  // page: 0 many items, 1 unterminated, 2 closing first, 3 closing last, 4 unclosed times
    ->ArgsProduct({{0, 1, 2, 3, 4}, {SMALL_MB, LARGE_MB}})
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

// The console's table, and each parse's time kept for the verdict.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (!run.error_occurred) seconds_[run.benchmark_name()] = run.GetAdjustedRealTime() / 1000.0;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The time of one parse of `page` at `mb`, or a negative number when it was not measured.
    double parse_seconds(int page, int mb) const {
        auto it = seconds_.find("BM_Parse/page:" + std::to_string(page) + "/mb:" + std::to_string(mb));
        return it == seconds_.end() ? -1 : it->second;
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    std::printf("\nparse cost per byte at %d MB against at %d MB (target: at most %.1fx on every page):\n", LARGE_MB,
                SMALL_MB, MOST_PER_BYTE_RATIO);
    bool met = true;
    int measured = 0;
    for (int page = 0; page < PAGES; ++page) {
        double small = recorder.parse_seconds(page, SMALL_MB);
        double large = recorder.parse_seconds(page, LARGE_MB);
        if (small <= 0 || large < 0) continue;  // left out by --benchmark_filter
        ++measured;
        double ratio = (large / LARGE_MB) / (small / SMALL_MB);
        met = met && ratio <= MOST_PER_BYTE_RATIO;
        std::printf("  %-16s %8.2f ms at %d MB, %8.2f ms at %d MB: %.2fx\n", PAGE_NAMES[page], small * 1000, SMALL_MB,
                    large * 1000, LARGE_MB, ratio);
    }
    if (measured == 0) {
        std::printf("summary: no page measured at both sizes, no verdict\n");
        return 0;
    }
    std::printf("summary: reading the news page stays linear on %d pages, malformed ones included — target <= %.1fx: %s\n",
                measured, MOST_PER_BYTE_RATIO, met ? "met" : "MISSED");
    return 0;
}

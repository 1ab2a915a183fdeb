/*
 * Writes the launcher's files into the exchange folder: a heartbeat counter and order files.
 * orden_valida checks an order's text, and escribir_orden makes each order appear under its final
 * name only once it is written whole.
 */
#include "tocadiscos/intercambio.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/file_io.hpp"

namespace quorvin_lib::tocadiscos {

std::expected<void, std::error_code> escribir_latido(const std::filesystem::path& carpeta, std::uint64_t contador) {
    return file_io::write_whole(carpeta / "latido.txt", std::to_string(contador));
}

bool orden_valida(std::string_view texto) {
    std::size_t barra = texto.find('|');
    if (barra == std::string_view::npos) return false;
    std::string_view verbo = texto.substr(0, barra);
    std::string_view argumento = texto.substr(barra + 1);
    constexpr std::array<std::string_view, 5> verbos{"info", "error", "volumen", "escuchar", "silenciar"};
    bool conocido = false;
    // Verbs match exactly, case included: "info|hola" passes, "Info|hola" and "info" without a bar
    // fail, and an empty argument is allowed.
    for (auto v : verbos) conocido = conocido || v == verbo;
    // The length counts bytes, not characters; everything after the first bar is the argument,
    // further bars included.
    return conocido && argumento.size() <= 300 && argumento.find_first_of("\r\n") == std::string_view::npos;
}

std::uint64_t nanos_desde_epoca() {
    auto desde = std::chrono::system_clock::now().time_since_epoch();
    auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(desde).count();
    // A clock set before the epoch gives a negative count, which is clamped to 0.
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::expected<void, std::error_code> escribir_orden(const std::filesystem::path& carpeta, std::string_view texto,
                                                    std::uint64_t n) {
    std::string numero = std::to_string(n);
    auto temporal = carpeta / ("t-" + numero + ".tmp");
    auto final = carpeta / ("o-" + numero + ".txt");
    // If the temporary file cannot be written, no rename is tried and that error is returned.
    if (auto escrito = file_io::write_whole(temporal, texto); !escrito) return escrito;
    std::error_code error;
    std::filesystem::rename(temporal, final, error);
    if (error) return std::unexpected(error);
    return {};
}

}  // namespace quorvin_lib::tocadiscos

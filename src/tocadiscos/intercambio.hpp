#pragma once
// What the launcher writes into the exchange folder for the game: the
// heartbeat, and one file per order of the player.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quorvin_lib::tocadiscos {

// Overwrites "latido.txt" in `carpeta` with `contador` in decimal.
std::expected<void, std::error_code> escribir_latido(const std::filesystem::path& carpeta, std::uint64_t contador);

// A verb of the five, "|", and an argument of at most 300 bytes without
// line breaks.
bool orden_valida(std::string_view texto);

// Nanoseconds from the Unix epoch to now; 0 before it.
std::uint64_t nanos_desde_epoca();

// Writes `texto` whole as "t-{n}.tmp" in `carpeta`, then renames it to
// "o-{n}.txt", so the game never sees a part of an order.
std::expected<void, std::error_code> escribir_orden(const std::filesystem::path& carpeta, std::string_view texto,
                                                    std::uint64_t n);

}  // namespace quorvin_lib::tocadiscos

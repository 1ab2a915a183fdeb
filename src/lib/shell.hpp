#pragma once
// The shell's own commands: where the client lives, which version is
// installed, open that folder, start the game.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "framework/app_handle.hpp"

namespace quorvin_lib {

// The reply of `estado`.
struct Estado {
    std::string carpeta;                           // the client folder, display form
    std::optional<std::string> version_instalada;  // null when no valid record
    std::string launcher;
};

// Compact JSON, keys in the order carpeta, version_instalada, launcher.
std::string to_json(const Estado& estado);

// Starting a program: the executable, its working folder; the error is the
// system's description. Opening a folder in the desktop's file browser.
using StartProgram = std::function<std::expected<void, std::string>(const std::filesystem::path& program,
                                                                    const std::filesystem::path& working_dir)>;
using OpenFolder = std::function<std::expected<void, error::IoError>(const std::filesystem::path& folder)>;

std::expected<Estado, LauncherError> estado(const framework::AppHandle& app);
std::expected<void, LauncherError> jugar(const framework::AppHandle& app, const StartProgram& start);
std::expected<void, LauncherError> abrir_carpeta(const framework::AppHandle& app, const OpenFolder& open);

}  // namespace quorvin_lib

#pragma once
// Start-up, the hand-over from a second start, shutdown, and the command
// dispatcher of the launcher's ten commands.
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/call.hpp"
#include "framework/window.hpp"
#include "updater/settings.hpp"

namespace quorvin_lib {

// Sets up logging and the framework, builds the context and the application
// and hands the main thread to the event loop. Never returns.
[[noreturn]] void run();

// Takes the launcher's own commands (true); false for any other name, which
// the framework then refuses as unknown.
bool dispatch_command(framework::Call call);

// The bodies of the two update commands as the dispatcher runs them in their
// task (with the build's settings): the arguments read from the call, the
// work, the answer. `aplicar` lets go of the call's argument text once the
// plan has been read from it.
void comprobar(const framework::Call& call, const updater::Settings& settings);
void aplicar(framework::Call& call, const updater::Settings& settings);

// A second start handed over: bring `main` back from the minimised state and focus it.
void on_second_instance(const framework::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// Ends the launcher when the window labelled exactly "main" is destroyed.
void window_event_hook(const framework::AppHandle& app, std::string_view label, const framework::WindowEvent& event);

}  // namespace quorvin_lib

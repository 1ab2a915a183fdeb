#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin_lib::updater {

// Places a '/'-separated manifest path (or the installed executable's name)
// inside the client folder. The path is cut at '/' and '\'; empty pieces,
// "." and "..", and pieces holding ':' are dropped, so nothing can climb out,
// name a root or name a drive. Pieces holding a NUL byte are dropped too (the
// system would cut the name there: "..\0" would climb). A path with no piece
// left gives the folder.
std::filesystem::path native(const std::filesystem::path& client_dir, std::string_view manifest_path);
// The same as text, appended to `out`, which holds the client folder.
void append_native(std::string& out, std::string_view manifest_path);
// The pieces that `native` appends, in order (views into `manifest_path`).
std::vector<std::string_view> native_pieces(std::string_view manifest_path);

}  // namespace quorvin_lib::updater

#pragma once
// The bounds along the road of one update, in one place: the manifest that
// the download server sends, the plan that `comprobar` answers with it, the
// page's call that carries that plan back, the reader of that call in
// `aplicar`, and the records written from the manifest once it is installed.
// Each is derived from the manifest's bound, so that whatever the first
// layer accepts every later one takes back; a bound changed here moves the
// whole road at once. The framework knows none of it: the application hands
// it the page call's bound when it builds the app (`call_body_limit`).
#include <cstddef>
#include <string_view>

namespace quorvin_lib::road {

// The manifest: its body as the server sends it, and the same record written
// compactly, which is what the plan carries. Both are held to it, since the
// compact form can be the longer one (a manifest in array form gains every
// member name). A client of half a million files of the usual kind has a
// manifest of about 68 MB.
inline constexpr std::size_t manifest_bytes = std::size_t{256} << 20;

// The longest whole number of the plan (2^64 − 1) in decimal.
inline constexpr std::size_t number_digits = 20;

// The plan, as `comprobar` writes it and the page sends it back:
// {"manifest":M,"to_download":D,"up_to_date":N,"total_bytes":N}. D lists
// copies of M's files in the same compact form, so it is shorter than M.
inline constexpr std::size_t plan_bytes =
    2 * manifest_bytes + std::string_view(R"({"manifest":,"to_download":,"up_to_date":,"total_bytes":})").size() +
    2 * number_digits;

// The page's call to `aplicar`, {"plan":P}: the longest body a page call may
// have, and so the most that `aplicar`'s argument reader is ever given.
inline constexpr std::size_t call_body_bytes = plan_bytes + std::string_view(R"({"plan":})").size();

// The installed-client record (the manifest in pretty form) and the digest
// index (one entry per manifest file, shorter than its manifest entry). The
// pretty form of a record is at most three times its compact form: a
// managed prefix of "" is 3 bytes compact ("",) and 8 pretty, indented on
// a line of its own; a file entry is at most twice its compact form.
inline constexpr std::size_t record_bytes = 3 * manifest_bytes + (std::size_t{64} << 10);

}  // namespace quorvin_lib::road

/*
 * Checks how a LauncherError shows itself to a person and on the wire. Each kind of error, whether
 * made here or converted from an I/O, HTTP or JSON error, should give its own display text. Its
 * to_json form should be that same text as a single JSON string. Any bytes of a system message
 * that are not valid UTF-8 should still come out as parseable JSON.
 */
#include <gtest/gtest.h>

#include "error/error.hpp"

using quorvin_lib::LauncherError;
using quorvin_lib::error::IoError;

TEST(LauncherError, DisplayTextsAndWireForm) {
    struct Case {
        LauncherError error;
        std::string display;
    };
    std::vector<Case> cases;
    cases.push_back({LauncherError::hash_mismatch("data/mapa.bin"),
                     "data/mapa.bin llegó dañado (sha256 distinto); se reintentará"});
    cases.push_back({LauncherError::text(""), ""});
    cases.push_back({LauncherError::text("Dijo \"hola\"\n"), "Dijo \"hola\"\n"});
    cases.push_back({LauncherError(IoError(std::make_error_code(std::errc::no_such_file_or_directory))),
                     std::make_error_code(std::errc::no_such_file_or_directory).message()});
    cases.push_back({LauncherError(quorvin_lib::http::Error{quorvin_lib::http::Failure::status, "HTTP status 404"}),
                     "HTTP status 404"});
    cases.push_back({LauncherError(quorvin_lib::json::Error{"missing field `x`"}), "missing field `x`"});
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        // The wire form is parsed back rather than compared as bytes, so quotes and newlines only
        // need to be escaped somehow; the next two checks pin exact bytes.
        EXPECT_EQ(nlohmann::json::parse(c.error.to_json()), nlohmann::json(c.display));
    }
    EXPECT_EQ(LauncherError::text("").to_json(), "\"\"");
    EXPECT_EQ(LauncherError::hash_mismatch("data/mapa.bin").to_json(),
              "\"data/mapa.bin llegó dañado (sha256 distinto); se reintentará\"");
}

TEST(LauncherError, OutsideErrorsKeepTheirKindAndValue) {
    // Built by implicit conversion from a plain std::error_code, which lands in the IoFailure
    // alternative with the code unchanged.
    LauncherError io = std::make_error_code(std::errc::permission_denied);
    ASSERT_TRUE(io.is<LauncherError::IoFailure>());
    EXPECT_EQ(io.as<LauncherError::IoFailure>().error.code, std::make_error_code(std::errc::permission_denied));

    LauncherError req = quorvin_lib::http::Error{quorvin_lib::http::Failure::status, "x"};
    ASSERT_TRUE(req.is<LauncherError::RequestFailure>());
    EXPECT_EQ(req.as<LauncherError::RequestFailure>().error.kind, quorvin_lib::http::Failure::status);

    LauncherError js = quorvin_lib::json::Error{"bad"};
    EXPECT_TRUE(js.is<LauncherError::JsonFailure>());
}

TEST(LauncherError, InvalidUtf8InASystemTextStillGivesValidJson) {
    // Byte 0xFF cannot begin a UTF-8 sequence; the expected output holds the three bytes of the
    // Unicode replacement character in its place.
    auto e = LauncherError(IoError(std::error_code(5, std::system_category()), "ruta \xff rota"));
    EXPECT_EQ(nlohmann::json::parse(e.to_json()).get<std::string>(), "ruta \xEF\xBF\xBD rota");
}

/*
 * Tests the launcher shell's three operations. estado reports the client folder, the installed
 * version taken from the record and the launcher's version. jugar starts the executable the record
 * names, or Quorvin.exe when there is no record, inside the client folder. abrir_carpeta creates
 * the client folder and passes it to an opener. The client folder comes from QUORVIN_CLIENTE,
 * which ClientEnv sets or clears per test; without it the folder is Quorvin/cliente under the
 * handle's data folder. The record is .quorvin/instalado.json in the client folder, and the
 * starter and opener are lambdas that only record what they were asked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "lib/shell.hpp"
#include "test_support/recording_handle.hpp"
#include "test_support/temp_dir.hpp"

using namespace quorvin_lib;
namespace fs = std::filesystem;

namespace {

// Sets or clears QUORVIN_CLIENTE for one test and puts the old value back.
class ClientEnv {
public:
    // The old value is saved before anything changes, so the destructor can put it back. A null
    // value removes the variable, which is not the same as setting it to the empty string.
    explicit ClientEnv(const char* value) {
        // The text is copied into a std::string at once, because the setenv or unsetenv that
        // follows may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("QUORVIN_CLIENTE")) old_ = old;
        if (value) ::setenv("QUORVIN_CLIENTE", value, 1);
        else ::unsetenv("QUORVIN_CLIENTE");
    }
    // If the variable was absent before the test, it is removed here rather than left holding the
    // test's value.
    ~ClientEnv() {
        if (old_) ::setenv("QUORVIN_CLIENTE", old_->c_str(), 1);
        else ::unsetenv("QUORVIN_CLIENTE");
    }

private:
    // Empty means the variable was absent. A saved empty string means it was set but empty, and
    // the relative-folder test relies on that difference.
    std::optional<std::string> old_;
};

// Every call overwrites one static string, so the returned pointer is only good until the next
// call. exe is pasted into the JSON without escaping, so callers pass JSON escapes themselves: the
// C++ literal "bin\\\\Juego.exe" becomes bin\\Juego.exe in the JSON, which decodes to
// bin\Juego.exe.
const char* record_with_exe(const char* exe) {
    static std::string text;
    text = std::string(R"({"client_version":"2.4.0","released_at":"2026-12-01","exe":")") + exe + "\"}";
    return text.c_str();
}

// An empty member means the starter was never called.
struct Started {
    std::optional<fs::path> program, cwd;
};

// The callable holds s by reference, so s must outlive it. answer is copied in and returned on
// every call; the default is success.
StartProgram recorder(Started& s, std::expected<void, std::string> answer = {}) {
    return [&s, answer](const fs::path& p, const fs::path& cwd) {
        s.program = p;
        s.cwd = cwd;
        return answer;
    };
}

}  // namespace

// The record may be missing, good, lacking released_at, not JSON, or a JSON array. Only the good
// record and the array's first element ("1.0") yield a version. The launcher field stays "0.3.1"
// in every case.
TEST(Estado, ReportsFolderRecordAndLauncherVersion) {
    test_support::TempDir tmp;
    ClientEnv env(nullptr);
    auto rec = test_support::recording_handle(tmp.path());
    fs::path client = tmp.path() / "Quorvin" / "cliente";

    struct Case {
        const char* record;  // nullptr: no file
        const char* version_json;
    } cases[] = {
        {nullptr, "null"},
        {record_with_exe("Quorvin.exe"), "\"2.4.0\""},
        {R"({"client_version":"2.4.0"})", "null"},  // no released_at: not a record
        {"not json", "null"},
        {R"(["1.0","hoy"])", "\"1.0\""},
    };
    for (const auto& c : cases) {
        // The whole client folder goes, so no case sees the record left by the one before it.
        fs::remove_all(client);
        if (c.record) tmp.write("Quorvin/cliente/.quorvin/instalado.json", c.record);
        auto e = estado(rec.handle);
        ASSERT_TRUE(e.has_value());
        // dump() gives the path as a quoted, escaped JSON string, so the expected text matches
        // whatever characters the temporary path holds.
        EXPECT_EQ(to_json(*e), "{\"carpeta\":" + nlohmann::json(client.string()).dump() +
                                   ",\"version_instalada\":" + c.version_json + ",\"launcher\":\"0.3.1\"}");
    }
}

// estado succeeds even though the handle has no data folder, because the environment folder alone
// is enough. It does not create that folder.
TEST(Estado, TakesTheEnvironmentFolderAsIsAndCreatesNothing) {
    test_support::TempDir tmp;
    std::string missing = (tmp.path() / "no" / "existe").string();
    ClientEnv env(missing.c_str());
    auto rec = test_support::recording_handle();  // no data folder at all: not needed
    auto e = estado(rec.handle);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->carpeta, missing);
    EXPECT_FALSE(e->version_instalada.has_value());
    EXPECT_FALSE(fs::exists(missing));
}

// With neither the variable nor a data folder, the error text ends with the framework's own
// "unknown path".
TEST(Estado, NoDataFolderIsAnError) {
    ClientEnv env(nullptr);
    auto rec = test_support::recording_handle();
    auto e = estado(rec.handle);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().display(), "sin carpeta de datos local: unknown path");
}

// Backslashes become slashes, and a leading "/" or "C:" is dropped, so the program stays under the
// client folder. "../fuera.exe" keeps only fuera.exe, which does not exist inside cli, so nothing
// is started.
TEST(Jugar, StartsTheRecordedExecutableInsideTheClientFolder) {
    test_support::TempDir tmp;
    std::string client = (tmp.path() / "cli").string();
    ClientEnv env(client.c_str());
    auto rec = test_support::recording_handle();
    tmp.write("cli/bin/Juego.exe", "#!/bin/sh\n");
    tmp.write("cli/Quorvin.exe", "#!/bin/sh\n");
    tmp.write("fuera.exe", "#!/bin/sh\n");  // outside: must never be started

    struct Case {
        const char* exe;  // nullptr: no record
        const char* expected;
    } cases[] = {
        {nullptr, "Quorvin.exe"},
        {"bin/Juego.exe", "bin/Juego.exe"},
        {"bin\\\\Juego.exe", "bin/Juego.exe"},
        {"../fuera.exe", "fuera.exe"},  // climbs: only the plain piece is kept
        {"/bin/Juego.exe", "bin/Juego.exe"},
        {"C:/bin/Juego.exe", "bin/Juego.exe"},
    };
    for (const auto& c : cases) {
        // Removing the previous case's record makes the nullptr case really have no record.
        fs::remove(fs::path(client) / ".quorvin" / "instalado.json");
        if (c.exe) tmp.write("cli/.quorvin/instalado.json", record_with_exe(c.exe));
        Started s;
        auto r = jugar(rec.handle, recorder(s));
        // This case is the climbing one. It must fail as "not installed" and must never call the
        // starter.
        if (std::string(c.expected) == "fuera.exe") {
            ASSERT_FALSE(r.has_value()) << c.exe;
            EXPECT_EQ(r.error().display(), "El cliente no está instalado todavía.");
            EXPECT_FALSE(s.program.has_value());
            continue;
        }
        ASSERT_TRUE(r.has_value()) << (c.exe ? c.exe : "(no record)");
        // The program is the client folder joined with the cleaned relative path, and it runs with
        // the client folder as its working folder.
        EXPECT_EQ(*s.program, fs::path(client) / c.expected);
        EXPECT_EQ(*s.cwd, fs::path(client));
    }
}

TEST(Jugar, FailuresCarryTheirTexts) {
    test_support::TempDir tmp;
    std::string client = (tmp.path() / "cli").string();
    ClientEnv env(client.c_str());
    auto rec = test_support::recording_handle();
    Started s;

    auto none = jugar(rec.handle, recorder(s));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display(), "El cliente no está instalado todavía.");

    // A folder named like the executable counts as not installed, not as a start failure.
    fs::create_directories(fs::path(client) / "Quorvin.exe");  // a folder is not a program
    auto folder = jugar(rec.handle, recorder(s));
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().display(), "El cliente no está instalado todavía.");
    // The folder is removed so that the file can be written under the same name next.
    fs::remove(fs::path(client) / "Quorvin.exe");

    tmp.write("cli/Quorvin.exe", "x");
    // The starter's own error text is appended after "No se pudo abrir QUORVIN: ".
    auto refused = jugar(rec.handle, recorder(s, std::unexpected(std::string("Permission denied"))));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "No se pudo abrir QUORVIN: Permission denied");
}

// Both missing levels, a and b, are created before the opener runs. An opener's IoError comes back
// as IoFailure whose display is the error_code's message.
TEST(AbrirCarpeta, CreatesTheFolderThenOpensIt) {
    test_support::TempDir tmp;
    std::string client = (tmp.path() / "a" / "b").string();
    ClientEnv env(client.c_str());
    auto rec = test_support::recording_handle();
    std::optional<fs::path> opened;
    auto r = abrir_carpeta(rec.handle, [&](const fs::path& p) -> std::expected<void, quorvin_lib::error::IoError> {
        opened = p;
        return {};
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(fs::is_directory(client));
    EXPECT_EQ(*opened, fs::path(client));

    auto failed = abrir_carpeta(rec.handle, [](const fs::path&) -> std::expected<void, quorvin_lib::error::IoError> {
        return std::unexpected(quorvin_lib::error::IoError(std::make_error_code(std::errc::no_such_file_or_directory)));
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<LauncherError::IoFailure>());
    EXPECT_EQ(failed.error().display(), std::make_error_code(std::errc::no_such_file_or_directory).message());

    // A file where the folder should be: the creation fails as an I/O error.
    tmp.write("f", "x");
    std::string blocked = (tmp.path() / "f" / "cliente").string();
    // env2 overrides env. Destructors run in reverse order, so env2 restores the client value
    // first and env then restores the original.
    ClientEnv env2(blocked.c_str());
    auto not_created = abrir_carpeta(rec.handle, [](const fs::path&) -> std::expected<void, quorvin_lib::error::IoError> { return {}; });
    ASSERT_FALSE(not_created.has_value());
    EXPECT_TRUE(not_created.error().is<LauncherError::IoFailure>());
}

namespace {

// Changes the working folder for one test and goes back.
class InFolder {
public:
    // ASSERT failures return from the test function, and this destructor still runs, so the
    // process goes back to its old working folder.
    explicit InFolder(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
    ~InFolder() { fs::current_path(old_); }

private:
    fs::path old_;
};

}  // namespace

// A relative or empty QUORVIN_CLIENTE is resolved against the working folder for jugar and
// abrir_carpeta, while estado reports it unchanged.
TEST(Shell, ARelativeOrEmptyClientFolderIsTakenFromTheWorkingFolder) {
    // "rel" relative to where the launcher was started: the game is started
    // by its whole path, in that folder, and the same folder is opened.
    test_support::TempDir tmp;
    InFolder here(tmp.path());
    auto rec = test_support::recording_handle();
    // "" sets the variable to the empty string, not unset, and stands for the working folder
    // itself.
    for (const std::string value : {"rel", ""}) {
        SCOPED_TRACE("QUORVIN_CLIENTE=\"" + value + "\"");
        const fs::path folder = value.empty() ? fs::current_path() : fs::current_path() / value;
        ClientEnv env(value.c_str());
        // For the empty value this writes Quorvin.exe straight into the temporary root, which is
        // the working folder.
        tmp.write((value.empty() ? "" : value + "/") + "Quorvin.exe", "#!/bin/sh\n");
        Started s;
        auto r = jugar(rec.handle, recorder(s));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(*s.program, folder / "Quorvin.exe");
        EXPECT_TRUE(s.program->is_absolute());
        EXPECT_EQ(*s.cwd, folder);
        std::optional<fs::path> opened;
        auto o = abrir_carpeta(rec.handle, [&](const fs::path& p) -> std::expected<void, quorvin_lib::error::IoError> {
            opened = p;
            return {};
        });
        ASSERT_TRUE(o.has_value()) << o.error().display();
        EXPECT_EQ(*opened, folder);
        // Shown as it was given.
        auto e = estado(rec.handle);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->carpeta, value);
    }
}

TEST(Shell, ARelativeClientFolderUnderAWorkingFolderThatIsGone) {
    // The launcher runs on in a folder that was removed (an installer's
    // temporary folder): the page still learns its folder, as given, and
    // the game is simply not there.
    test_support::TempDir tmp;
    fs::create_directories(tmp.path() / "aqui");
    InFolder here(tmp.path() / "aqui");
    // The empty folder can be removed while the process still sits in it, so any later lookup of
    // the current path fails.
    fs::remove(tmp.path() / "aqui");
    ClientEnv env("cliente");
    auto rec = test_support::recording_handle();
    auto e = estado(rec.handle);
    ASSERT_TRUE(e.has_value()) << e.error().display();
    // Even with no working folder, estado answers with the folder as given and a null version
    // instead of an error.
    EXPECT_EQ(to_json(*e), R"({"carpeta":"cliente","version_instalada":null,"launcher":"0.3.1"})");
    Started s;
    auto r = jugar(rec.handle, recorder(s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "El cliente no está instalado todavía.");
    EXPECT_FALSE(s.program.has_value());
}

// Each kind must leave the version null and make jugar fall back to Quorvin.exe. That includes a
// link to a well-formed record naming Otro.exe, so a linked record is not followed.
TEST(Shell, ARecordThatIsNoFileIsNoRecord) {
    // A record that is a FIFO, a link to an endless device or a folder is
    // never waited on or read for ever: it is no record.
    test_support::TempDir tmp;
    const fs::path client = tmp.path() / "cli";
    ClientEnv env(client.c_str());
    auto rec = test_support::recording_handle();
    tmp.write("cli/Quorvin.exe", "#!/bin/sh\n");
    fs::create_directories(client / ".quorvin");
    const fs::path record = client / ".quorvin" / "instalado.json";
    for (const std::string kind : {"fifo", "/dev/zero", "folder", "link to a good record"}) {
        SCOPED_TRACE(kind);
        fs::remove_all(record);
        if (kind == "fifo") {
            // Opening a FIFO for reading blocks until a writer appears, so this case would hang if
            // the record were opened.
            ASSERT_EQ(::mkfifo(record.c_str(), 0644), 0);
        }
        if (kind == "/dev/zero") fs::create_symlink("/dev/zero", record);
        if (kind == "folder") fs::create_directories(record);
        // tmp.write returns the path it wrote, which becomes the link's target.
        if (kind == "link to a good record") fs::create_symlink(tmp.write("bueno.json", record_with_exe("Otro.exe")), record);
        auto e = estado(rec.handle);
        ASSERT_TRUE(e.has_value());
        EXPECT_FALSE(e->version_instalada.has_value());
        Started s;
        ASSERT_TRUE(jugar(rec.handle, recorder(s)).has_value());
        EXPECT_EQ(*s.program, client / "Quorvin.exe");
    }
}

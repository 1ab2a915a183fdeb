// The context generator on broken inputs: each fault stops the build with a
// message that says what is wrong, and leaves no source behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "framework/updater.hpp"
#include "minisign_fixture.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The real configuration files and the icon are read from under this macro's folder, so every case
// starts from the inputs the project actually ships.
const std::string source_dir = QUORVIN_SOURCE_DIR;
// The configured form of a key is the base64 of a whole public-key file; the broken keys below are
// all derived from this one, which RealInputsGenerate shows the generator accepts.
const std::string valid_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzIyMTRERkI1QUY5RUU4RQpSV1NPN3ZsYSswMGh3dU1xTm9DTzBtN1l4d3RH"
    "RGtVaUxBb3J6dWtNbU9yRURIemdoVHRsVU8wdgo=";

// The key line of a configured key, as text and as its bytes.
std::string key_line_of(const std::string& configured) {
    // Decodes the configured text back into the key file, splits it into lines and takes the
    // second, so a file with fewer than two lines makes the bounds-checked at(1) fail.
    return minisign_fixture::lines(*framework::updater::base64_decode(configured)).at(1);
}
std::string key_line_bytes(const std::string& configured) {
    // Decodes the key line a second time to get its raw bytes, which the cases below shorten or
    // alter before encoding them again.
    return *framework::updater::base64_decode(key_line_of(configured));
}
// Encodes a whole hand-built key file the way UPDATE_PUBKEY takes it, so a case can control every
// line the generator sees.
std::string key_file_with(const std::string& text) { return minisign_fixture::base64(text); }

// A copy of the real inputs in a folder of the test's own, with one change.
struct Inputs {
    // Each Inputs has its own folder, so a context.cpp left by one run can never make another
    // run's `wrote` true.
    test_support::TempDir dir{"quorvin-gen-context"};
    std::string version = "0.3.1";
    // Cases replace these by index, so the order PLAYER_ORIGIN, DOWNLOAD_ORIGIN, UPDATE_PUBKEY
    // must stay as it is.
    std::vector<std::string> settings = {"PLAYER_ORIGIN=https://musica.quorvin.example",
                                         "DOWNLOAD_ORIGIN=https://descargas.quorvin.example", "UPDATE_PUBKEY=" + valid_key};
    std::string icon = source_dir + "/icons/icon.ico";

    Inputs() {
        // Copies the four configuration files into the test's folder, so edit changes only the
        // copy and never the source tree.
        for (const char* name : {"launcher.json", "catalogue.json", "capabilities/main.json", "capabilities/tocadiscos.json"})
            dir.write(name, test_support::read_file(source_dir + "/config/" + name));
    }

    // Replaces the one occurrence of `from` in `file`.
    void edit(const std::string& file, const std::string& from, const std::string& to) {
        std::string text = test_support::read_file(dir / file);
        auto at = text.find(from);
        // A missing `from` fails here; since ASSERT only returns from edit, the case still runs
        // unedited, but the recorded failure fails the test.
        ASSERT_NE(at, std::string::npos) << from;
        // A second occurrence fails too, so an edit can never silently change the wrong one of two
        // matches.
        ASSERT_EQ(text.find(from, at + 1), std::string::npos) << from;
        dir.write(file, text.replace(at, from.size(), to));
    }

    // status is the generator's exit code, or -1 when it did not exit normally; errors holds
    // everything it wrote to standard error; wrote tells whether context.cpp exists.
    struct Result {
        int status;
        std::string errors;
        bool wrote;
    };

    Result run() const {
        // Single quotes keep paths and settings as one shell word each; quote escapes nothing, so
        // none of these may hold a single quote.
        auto quote = [](const std::string& s) { return "'" + s + "'"; };
        std::string command = quote(QUORVIN_GEN_CONTEXT) + " --config " + quote((dir / "launcher.json").string()) +
                              " --catalogue " + quote((dir / "catalogue.json").string()) + " --capability " +
                              quote((dir / "capabilities/main.json").string()) + " --capability " +
                              quote((dir / "capabilities/tocadiscos.json").string()) + " --icon " + quote(icon) +
                              " --project-version " + quote(version);
        for (const auto& setting : settings) command += " --set " + quote(setting);
        // Standard error goes to errors.txt so the message can be searched; standard output is not
        // captured.
        command += " --out " + quote((dir / "context.cpp").string()) + " 2> " + quote((dir / "errors.txt").string());
        int raw = std::system(command.c_str());
        // std::system gives -1 when no shell could run, and WIFEXITED is false when the process
        // ended by a signal; both become -1, which no expectation here accepts.
        int status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        // The shell creates errors.txt for the redirect before starting the generator, so it
        // exists to read even when the generator fails at once.
        return {status, test_support::read_file(dir / "errors.txt"), fs::exists(dir / "context.cpp")};
    }
};

// The baseline: the unchanged inputs must build cleanly with no output on standard error, or every
// broken case below proves nothing.
TEST(GenContext, RealInputsGenerate) {
    Inputs inputs;
    auto result = inputs.run();
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_TRUE(result.wrote);
    EXPECT_EQ(result.errors, "");
}

// Every public-key file minisign writes: the length of its base64 follows
// the key id, which minisign prints without leading zeros.
TEST(GenContext, EveryKeyMinisignMakesAccepted) {
    for (const auto& name : minisign_fixture::fixed_keys) {
        // A fresh Inputs per key keeps one key's context.cpp from satisfying another key's checks.
        Inputs inputs;
        auto configured = minisign_fixture::KeyPair(name).configured();
        inputs.settings[2] = "UPDATE_PUBKEY=" + configured;
        auto result = inputs.run();
        EXPECT_EQ(result.status, 0) << name << ": " << result.errors;
        EXPECT_TRUE(result.wrote) << name;
        if (result.wrote) {
            // The configured key must appear verbatim in the generated source; the file is read
            // only when it exists.
            EXPECT_NE(test_support::read_file(inputs.dir / "context.cpp").find(configured), std::string::npos) << name;
        }
    }
}

// Each case makes one change to otherwise valid inputs, and must end with exit status 1, a message
// holding the given text, and no context.cpp.
TEST(GenContext, BrokenInputsStopWithAClearMessage) {
    struct Case {
        const char* what;
        void (*change)(Inputs&);
        const char* message;
    } cases[] = {
        {"unknown permission",
         [](Inputs& in) { in.edit("capabilities/main.json", "\"core:window:allow-close\"", "\"core:window:allow-shut\""); },
         "\"core:window:allow-shut\" is no permission of the catalogue"},
        {"unknown manifest",
         [](Inputs& in) { in.edit("capabilities/main.json", "\"opener:default\"", "\"abridor:default\""); },
         "no permission manifest is named \"abridor\""},
        {"pattern as a window label",
         [](Inputs& in) { in.edit("capabilities/tocadiscos.json", "\"windows\": [\"tocadiscos\"]", "\"windows\": [\"toca*\"]"); },
         "\"toca*\" is not a plain window label"},
        {"two permission files of one identifier",
         [](Inputs& in) { in.edit("capabilities/tocadiscos.json", "\"identifier\": \"tocadiscos\"", "\"identifier\": \"main\""); },
         "another permission file has this identifier"},
        {"key given twice",
         [](Inputs& in) { in.edit("launcher.json", "\"title\": \"QUORVIN\",", "\"title\": \"QUORVIN\", \"title\": \"X\","); },
         "the key \"title\" is given twice"},
        {"misspelt window setting",
         [](Inputs& in) { in.edit("launcher.json", "\"minWidth\"", "\"minWidht\""); }, "unknown window setting \"minWidht\""},
        {"wrong type", [](Inputs& in) { in.edit("launcher.json", "\"center\": true", "\"center\": \"yes\""); },
         "windows[0].center: expected true or false"},
        {"bad colour", [](Inputs& in) { in.edit("launcher.json", "\"#0E1216FF\"", "\"#0E12\""); },
         "expected a colour"},
        {"not JSON", [](Inputs& in) { in.edit("catalogue.json", "\"process\": {", "\"process\" {"); }, "not valid JSON"},
        {"command listed twice",
         [](Inputs& in) { in.edit("catalogue.json", "[\"exit\", \"restart\"]", "[\"exit\", \"restart\", \"exit\"]"); },
         "\"exit\" is listed twice"},
        {"default set naming a missing permission",
         [](Inputs& in) { in.edit("catalogue.json", "[\"allow-exit\", \"allow-restart\"]", "[\"allow-exit\", \"allow-quit\"]"); },
         "\"allow-quit\" is no permission of process"},
        {"plugin default set naming another manifest",
         [](Inputs& in) { in.edit("catalogue.json", "[\"allow-exit\", \"allow-restart\"]", "[\"allow-exit\", \"core:default\"]"); },
         "only the core manifest names other manifests"},
        {"placeholder without a setting",
         [](Inputs& in) { in.edit("launcher.json", "\"@PLAYER_ORIGIN@\"", "\"@PLAYER_HOST@\""); },
         "needs the build setting PLAYER_HOST"},
        {"policy source with a blank",
         [](Inputs& in) { in.edit("launcher.json", "\"asset:\"", "\"asset: https://otro.example\""); },
         "is empty or holds a blank"},
        {"player origin that would add a directive",
         [](Inputs& in) { in.settings[0] = "PLAYER_ORIGIN=https://musica.quorvin.example; script-src *"; },
         "expected an HTTPS origin"},
        {"player origin over plain HTTP", [](Inputs& in) { in.settings[0] = "PLAYER_ORIGIN=http://musica.quorvin.example"; },
         "expected an HTTPS origin"},
        {"download origin with a path", [](Inputs& in) { in.settings[1] = "DOWNLOAD_ORIGIN=https://descargas.example/x"; },
         "expected an HTTPS origin"},
        {"update key that is no minisign key", [](Inputs& in) { in.settings[2] = "UPDATE_PUBKEY=aGVsbG8="; },
         "setting UPDATE_PUBKEY"},
        {"update key one character short",
         [](Inputs& in) { in.settings[2] = "UPDATE_PUBKEY=" + valid_key.substr(1); }, "not a minisign public-key file"},
        {"update key that is the key line alone",
         [](Inputs& in) { in.settings[2] = "UPDATE_PUBKEY=" + key_file_with(key_line_of(valid_key)); },
         "not a minisign public-key file"},
        {"update key without its comment line",
         [](Inputs& in) { in.settings[2] = "UPDATE_PUBKEY=" + key_file_with(key_line_of(valid_key) + "\n"); },
         "not a minisign public-key file"},
        {"update key whose key line is one byte short",
         [](Inputs& in) {
             auto raw = key_line_bytes(valid_key);
             // Drops the last byte of the key line; with a comment line supplied, length is the
             // only thing that differs from a valid key file.
             raw.pop_back();
             in.settings[2] = "UPDATE_PUBKEY=" + key_file_with("untrusted comment: corta\n" + minisign_fixture::base64(raw) + "\n");
         },
         "not a minisign public-key file"},
        {"update key of another algorithm",
         [](Inputs& in) {
             auto raw = key_line_bytes(valid_key);
             // Overwrites the second byte, which the case ties to the algorithm, keeping the
             // length so that only this byte differs.
             raw[1] = 'X';
             in.settings[2] = "UPDATE_PUBKEY=" + key_file_with("untrusted comment: otra\n" + minisign_fixture::base64(raw) + "\n");
         },
         "not a minisign public-key file"},
        {"two release endpoints",
         [](Inputs& in) {
             // Adds a second address to the one-element endpoint list, so the generator sees two
             // release documents.
             in.edit("launcher.json", "[\"@DOWNLOAD_ORIGIN@/descargas/launcher/latest.json\"]",
                     "[\"@DOWNLOAD_ORIGIN@/descargas/launcher/latest.json\", \"@DOWNLOAD_ORIGIN@/otro.json\"]");
         },
         "needs exactly one address"},
        {"a release endpoint with a variable",
         [](Inputs& in) {
             // Puts a {{target}} variable into the endpoint path, leaving one address.
             in.edit("launcher.json", "/descargas/launcher/latest.json", "/descargas/launcher/{{target}}/latest.json");
         },
         "the release document lives at"},
        {"unknown setting", [](Inputs& in) { in.settings.push_back("PLAYER_ORGIN=https://x.example"); },
         "unknown setting"},
        {"version differs from the project's", [](Inputs& in) { in.version = "0.3.2"; },
         "differs from the project's version \"0.3.2\""},
        {"identifier in capitals",
         [](Inputs& in) { in.edit("launcher.json", "\"com.quorvin.launcher\"", "\"com.Quorvin.launcher\""); },
         "expected a lower-case reverse-domain name"},
        {"missing icon", [](Inputs& in) { in.icon = (in.dir / "none.ico").string(); }, "cannot read the file"},
        {"icon that is no icon file", [](Inputs& in) { in.icon = (in.dir / "launcher.json").string(); }, "not an icon file"},
    };
    for (const auto& c : cases) {
        // A fresh Inputs per case means each change is applied to clean copies, never on top of an
        // earlier case's change.
        Inputs inputs;
        c.change(inputs);
        auto result = inputs.run();
        // Exactly 1 is required, so a crash reported as -1 or any other exit code fails the case
        // rather than counting as a clear stop.
        EXPECT_EQ(result.status, 1) << c.what << ": " << result.errors;
        EXPECT_NE(result.errors.find(c.message), std::string::npos) << c.what << ": " << result.errors;
        // A failed run must leave no source behind, so a build cannot pick up a half-written or
        // stale context.cpp.
        EXPECT_FALSE(result.wrote) << c.what;
    }
}

}  // namespace

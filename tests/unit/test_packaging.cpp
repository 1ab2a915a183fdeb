// The packaging files kept with the sources: the Windows resource script and
// its manifest (never compiled here, so only read), and the Linux desktop entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "base/build_settings.hpp"

namespace {

// Every path below starts from the source tree this constant names, so the tests do not depend on
// the directory they run in.
const std::filesystem::path source = QUORVIN_SOURCE_DIR;

std::string read(const std::filesystem::path& path) {
    // The file is read in binary mode so the bytes come back as stored; the patterns below look
    // for '\n' before a keyword, which CRLF line ends also contain.
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened is reported but yields an empty text, so the caller's own
    // checks fail as well and the test does not stop here.
    EXPECT_TRUE(in) << "cannot read " << path;
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string rc_text() { return read(source / "packaging/windows/QuorvinLauncher.rc"); }

// VALUE "Name", "text" lines of the version information.
std::map<std::string, std::string> rc_strings() {
    std::map<std::string, std::string> values;
    std::string text = rc_text();
    // Captures a name made of word characters and the text up to the next double quote; the
    // pattern is compiled once across calls.
    static const std::regex value(R"rx(VALUE\s+"(\w+)",\s*"([^"]*)")rx");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), value); it != std::sregex_iterator(); ++it) {
        // emplace returns false for a name seen before; that name is reported and its first text
        // is kept.
        EXPECT_TRUE(values.emplace((*it)[1], (*it)[2]).second) << "given twice: " << (*it)[1];
    }
    return values;
}

// Key=value lines of the desktop entry's main group.
std::map<std::string, std::string> desktop_entry() {
    std::istringstream in(read(source / "packaging/linux/quorvin-launcher.desktop"));
    std::map<std::string, std::string> keys;
    std::string line;
    std::getline(in, line);
    // The first line must be the main group header, and any later group header is reported.
    EXPECT_EQ(line, "[Desktop Entry]");
    while (std::getline(in, line)) {
        if (line.empty() || line.starts_with('#')) continue;
        EXPECT_FALSE(line.starts_with('[')) << "only the main group is expected: " << line;
        auto eq = line.find('=');
        EXPECT_NE(eq, std::string::npos) << line;
        if (eq == std::string::npos) continue;
        // The line is split at the first '=', so a value may itself hold '='.
        EXPECT_TRUE(keys.emplace(line.substr(0, eq), line.substr(eq + 1)).second) << "given twice: " << line;
    }
    return keys;
}

}  // namespace

TEST(WindowsResources, VersionTextsAreTheLaunchersOwn) {
    auto values = rc_strings();
    EXPECT_EQ(values["CompanyName"], "QUORVIN");
    EXPECT_EQ(values["FileDescription"], "QuorvinLauncher");
    EXPECT_EQ(values["FileVersion"], quorvin_lib::VERSION);
    EXPECT_EQ(values["ProductName"], "QuorvinLauncher");
    EXPECT_EQ(values["ProductVersion"], quorvin_lib::VERSION);
    EXPECT_EQ(values["FileVersion"], "0.3.1");
    EXPECT_FALSE(values["LegalCopyright"].empty());
    // The lookups above add any missing name with an empty text, so a count of six means the file
    // gives exactly these six names and no others.
    EXPECT_EQ(values.size(), 6u) << "no version text beyond the six";
}

TEST(WindowsResources, NumericVersionIsTheLaunchersWithZeroBuild) {
    std::string text = rc_text();
    std::string numeric = std::string(quorvin_lib::VERSION);
    // For "0.3.1" the dots become commas and a zero build is appended, giving "0,3,1,0".
    std::replace(numeric.begin(), numeric.end(), '.', ',');
    numeric += ",0";
    EXPECT_EQ(numeric, "0,3,1,0");
    // The keyword must start a line and the number must be followed by white space, so a longer
    // version list that begins with the same numbers does not match.
    EXPECT_TRUE(std::regex_search(text, std::regex("\\nFILEVERSION\\s+" + numeric + "\\s")));
    EXPECT_TRUE(std::regex_search(text, std::regex("\\nPRODUCTVERSION\\s+" + numeric + "\\s")));
}

TEST(WindowsResources, IconGroupIsTheApplicationIcon) {
    std::string text = rc_text();
    std::smatch icon;
    ASSERT_TRUE(std::regex_search(text, icon, std::regex(R"rx(\n1\s+ICON\s+"([^"]+)")rx")));
    EXPECT_EQ(icon[1], "../../icons/icon.ico");
    // weakly_canonical folds the "../.." away, so the path taken relative to the script's folder
    // compares equal to the icon's path from the source root.
    auto path = std::filesystem::weakly_canonical(source / "packaging/windows" / std::string(icon[1]));
    EXPECT_EQ(path, std::filesystem::weakly_canonical(source / "icons/icon.ico"));
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    // One icon group only.
    std::string rest = icon.suffix();
    // Only the text after the first icon line is searched, so any second ICON resource later in
    // the file fails the test.
    EXPECT_FALSE(std::regex_search(rest, std::regex(R"(\sICON\s)")));
}

TEST(WindowsResources, ManifestAsksForCommonControlsSixOnAnyProcessor) {
    std::string text = rc_text();
    std::smatch manifest;
    // Resource 1 of type 24 is the application manifest, and its file name is taken relative to
    // the script's folder.
    ASSERT_TRUE(std::regex_search(text, manifest, std::regex(R"rx(\n1\s+24\s+"([^"]+)")rx")));
    std::string xml = read(source / "packaging/windows" / std::string(manifest[1]));
    // These are plain substring checks: attribute order and layout in the XML do not matter, but
    // the quoting must be exactly as written.
    EXPECT_NE(xml.find(R"(name="Microsoft.Windows.Common-Controls")"), std::string::npos);
    EXPECT_NE(xml.find(R"(version="6.0.0.0")"), std::string::npos);
    EXPECT_NE(xml.find(R"(processorArchitecture="*")"), std::string::npos);
    EXPECT_NE(xml.find("<dependentAssembly>"), std::string::npos);
}

TEST(DesktopEntry, StartsTheLauncherWithItsIcon) {
    auto keys = desktop_entry();
    EXPECT_EQ(keys["Type"], "Application");
    EXPECT_EQ(keys["Name"], "QUORVIN");
    EXPECT_EQ(keys["Exec"], "QuorvinLauncher");
    EXPECT_EQ(keys["Icon"], "quorvin-launcher");
    EXPECT_EQ(keys["Terminal"], "false");
    EXPECT_EQ(keys["StartupWMClass"], "QuorvinLauncher");
    // Categories is a list, and its value must end with ';'.
    EXPECT_TRUE(keys["Categories"].ends_with(';'));
}

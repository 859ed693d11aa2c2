// The client library's Debian packages, libreflector1 and libreflector-dev:
// what each holds and depends on, and that every function the shared
// library exports is declared in its header and has a manual page an
// installed system finds by the function's name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/shell_command.h"

namespace reflector::test {
namespace {

namespace fs = std::filesystem;

// The build supplies these paths. unpacked is a prefix that gets a package name appended.
const fs::path package_dir = REFLECTOR_PACKAGE_DIR;
const fs::path unpacked = REFLECTOR_UNPACKED_DIR;
const fs::path source_dir = REFLECTOR_SOURCE_DIR;
// The multiarch library directory, without a leading slash, matching the "./" paths in dpkg-deb
// listings.
const std::string library_dir = std::string("usr/lib/") + REFLECTOR_LIBRARY_ARCHITECTURE;

// A missing file reads as an empty string, because the stream is never checked.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Strips only trailing newlines from command output.
std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Returns the first .deb whose name starts with name followed by "_". The underscore keeps one
// package from matching another whose name extends it. Returns an empty path when there is none.
fs::path package_file(const std::string& name) {
  for (const auto& entry : fs::directory_iterator(package_dir)) {
    if (entry.path().extension() == ".deb" && entry.path().filename().string().rfind(name + "_", 0) == 0) {
      return entry.path();
    }
  }
  return {};
}

std::string control_field(const std::string& package, const std::string& field) {
  // dpkg-deb -f prints the value of one control field of the package.
  return trimmed(run_shell("dpkg-deb -f " + shell_quoted(package_file(package).string()) + " " + field).output);
}

// Each file of a package with its mode, and for a link "-> target" after it.
std::map<std::string, std::string> files_of(const std::string& package) {
  // Parses the tar-style listing, where each line is mode, owner, size, date, time, path and maybe
  // "-> target". Directory lines are skipped.
  std::map<std::string, std::string> files;
  const auto listing = run_shell("dpkg-deb -c " + shell_quoted(package_file(package).string()));
  std::istringstream lines(listing.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path, arrow, target;
    if (!(fields >> mode >> owner >> size >> date >> time >> path) || mode.front() == 'd') continue;
    // For a link line such as "lrwxrwxrwx … ./usr/lib/x/libreflector.so.1 ->
    // libreflector.so.1.0.0", the value is "l -> libreflector.so.1.0.0". For other files, reading
    // the arrow fails and the full mode is kept.
    files[path] = fields >> arrow >> target ? mode.substr(0, 1) + " -> " + target : mode;
  }
  return files;
}

// Package names in a Depends field, without versions.
std::set<std::string> dependency_names(const std::string& depends) {
  std::set<std::string> names;
  // Matches a name only at the start or after a comma. "libc6 (>= 2.34), libgcc-s1" gives {libc6,
  // libgcc-s1}, and an alternative after "|" is not taken.
  const std::regex name(R"((^|,\s*)([a-z0-9][a-z0-9.+-]*))");
  for (auto it = std::sregex_iterator(depends.begin(), depends.end(), name); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[2]);
  }
  return names;
}

// What one package must hold. files maps each listed path to the mode, or link text, that files_of
// produces.
struct library_package {
  std::string name;
  std::string section;
  std::map<std::string, std::string> files;  // manual pages left out: see below
  std::set<std::string> depends;
};

// Lets gtest print a parameter as just the package name.
void PrintTo(const library_package& package, std::ostream* out) { *out << package.name; }

class LibraryPackage : public testing::TestWithParam<library_package> {};

TEST_P(LibraryPackage, HoldsItsFilesAndDependsOnWhatTheyNeed) {
  const auto& expected = GetParam();
  ASSERT_FALSE(package_file(expected.name).empty()) << "no " << expected.name << " package in " << package_dir;
  EXPECT_EQ(control_field(expected.name, "Version"), REFLECTOR_VERSION);
  EXPECT_EQ(control_field(expected.name, "Section"), expected.section);
  EXPECT_FALSE(control_field(expected.name, "Description").empty());
  EXPECT_EQ(dependency_names(control_field(expected.name, "Depends")), expected.depends)
      << control_field(expected.name, "Depends");

  auto files = files_of(expected.name);
  // Manual pages are removed here. The manual page test checks them against the pages themselves.
  std::erase_if(files, [](const auto& file) { return file.first.rfind("./usr/share/man/", 0) == 0; });
  EXPECT_EQ(files, expected.files);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, LibraryPackage,
    testing::Values(
        library_package{"libreflector1",
                        "libs",
                        {{"./" + library_dir + "/libreflector.so.1.0.0", "-rw-r--r--"},
                         {"./" + library_dir + "/libreflector.so.1", "l -> libreflector.so.1.0.0"},
                         {"./usr/share/doc/libreflector1/copyright", "-rw-r--r--"}},
                        {"libc6", "libgcc-s1", "libstdc++6"}},
        library_package{"libreflector-dev",
                        "libdevel",
                        {{"./usr/include/reflector/reflector.h", "-rw-r--r--"},
                         {"./usr/include/reflector/reflector.hpp", "-rw-r--r--"},
                         {"./" + library_dir + "/libreflector.so", "l -> libreflector.so.1"},
                         {"./" + library_dir + "/libreflector.a", "-rw-r--r--"},
                         {"./" + library_dir + "/pkgconfig/reflector.pc", "-rw-r--r--"},
                         {"./" + library_dir + "/cmake/reflector/reflectorConfig.cmake", "-rw-r--r--"},
                         {"./" + library_dir + "/cmake/reflector/reflectorConfigVersion.cmake", "-rw-r--r--"},
                         {"./" + library_dir + "/cmake/reflector/reflectorTargets.cmake", "-rw-r--r--"},
                         {"./" + library_dir + "/cmake/reflector/reflectorTargets-release.cmake", "-rw-r--r--"},
                         {"./usr/share/doc/libreflector-dev/copyright", "-rw-r--r--"}},
                        {"libreflector1"}}),
    [](const testing::TestParamInfo<library_package>& info) {
      // Test names allow only letters, digits and '_', so "libreflector-dev" becomes
      // "libreflector_dev".
      std::string name = info.param.name;
      std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
      return name;
    });

TEST(LibraryPackages, RuntimeRegistersTheSonameAndDevelopmentPinsIt) {
  // dpkg-shlibdeps gives a program linked against the library a dependency
  // on libreflector1 through its shlibs file; ldconfig runs on install and
  // removal.
  const fs::path control = package_dir / "libreflector1-control";
  // Extracts the control area into a fresh directory, so files left by an earlier run cannot
  // satisfy the checks.
  fs::remove_all(control);
  ASSERT_TRUE(run_shell("dpkg-deb -e " + shell_quoted(package_file("libreflector1").string()) + " " +
                        shell_quoted(control.string()))
                  .succeeded());
  // The shlibs entry maps soname version 1 to libreflector1, with at least this build's version.
  EXPECT_EQ(trimmed(read_file(control / "shlibs")),
            std::string("libreflector 1 libreflector1 (>= ") + REFLECTOR_VERSION + ")");
  for (const char* script : {"postinst", "postrm"}) {
    EXPECT_NE(read_file(control / script).find("ldconfig"), std::string::npos) << script;
  }
  // Headers and the .so link fit only the library of the same build.
  EXPECT_EQ(control_field("libreflector-dev", "Depends"),
            std::string("libreflector1 (= ") + REFLECTOR_VERSION + ")");
  // The service's tools link the static library: the service's package
  // needs neither of the library's.
  EXPECT_EQ(dependency_names(control_field("reflector", "Depends")).count("libreflector1"), 0u);

  // Stripped as the programs are; the static library keeps the symbols a
  // linker needs.
  const std::string shared_object =
      unpacked.string() + "-libreflector1/" + library_dir + "/libreflector.so.1.0.0";
  const std::string archive = unpacked.string() + "-libreflector-dev/" + library_dir + "/libreflector.a";
  for (const auto& file : {shared_object, archive}) {
    const auto sections = run_shell("LC_ALL=C readelf -S -W " + shell_quoted(file));
    ASSERT_TRUE(sections.succeeded()) << file;
    // No .debug_ section may remain in either file.
    EXPECT_EQ(sections.output.find(".debug_"), std::string::npos) << file;
  }
  // The archive must still define reflector_query_start as a text symbol.
  EXPECT_NE(run_shell("nm " + shell_quoted(archive)).output.find(" T reflector_query_start"), std::string::npos);

  // The installed pkg-config file names the installed places.
  const std::string pc = read_file(unpacked.string() + "-libreflector-dev/" + library_dir + "/pkgconfig/reflector.pc");
  EXPECT_EQ(pc.rfind("prefix=/usr\n", 0), 0u) << pc;
  // library_dir.substr(4) drops "usr/", so libdir must read "${prefix}/lib/<arch>".
  EXPECT_NE(pc.find("\nlibdir=${prefix}/" + library_dir.substr(4) + "\n"), std::string::npos) << pc;
}

// --- one manual page per function -------------------------------------------

// The functions the C header declares for export.
std::set<std::string> header_functions() {
  // Reads the header from the source tree, not from a package.
  const std::string header = read_file(source_dir / "libreflector/include/reflector/reflector.h");
  std::set<std::string> names;
  // After REFLECTOR_API, skips the shortest run of characters that holds no ';' or '('. It
  // captures the reflector_ name just before the '(' of the declaration.
  const std::regex declaration(R"(REFLECTOR_API[^;(]*?\b(reflector_[a-z0-9_]+)\s*\()");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration); it != std::sregex_iterator();
       ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

struct library_page {
  std::string file;
  std::set<std::string> names;     // its NAME section
  std::set<std::string> synopsis;  // functions its SYNOPSIS declares
};

std::vector<library_page> library_pages() {
  std::vector<library_page> pages;
  // Reads each mdoc source in docs/man whose extension is .3. The last .Sh line seen sets which
  // section the following lines belong to.
  for (const auto& entry : fs::directory_iterator(source_dir / "docs/man")) {
    if (entry.path().extension() != ".3") continue;
    library_page page{entry.path().filename().string(), {}, {}};
    std::istringstream lines(read_file(entry.path()));
    std::string section;
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_match(line, match, std::regex(R"(\.Sh (.*))"))) section = match[1];
      // .Nm lines count only under NAME, and .Fn or .Fo lines only under SYNOPSIS. So a function
      // merely mentioned elsewhere is neither named nor declared by the page.
      if (section == "NAME" && std::regex_match(line, match, std::regex(R"(\.Nm ([A-Za-z0-9_]+).*)"))) {
        page.names.insert(match[1]);
      }
      if (section == "SYNOPSIS" && std::regex_match(line, match, std::regex(R"(\.F[no] ([a-z0-9_]+).*)"))) {
        page.synopsis.insert(match[1]);
      }
    }
    pages.push_back(page);
  }
  return pages;
}

TEST(LibraryManualPages, EveryExportedFunctionHasOnePageFoundByItsName) {
  const auto declared = header_functions();
  // With 20 or fewer names, the regex most likely missed the declarations, so the remaining checks
  // would prove little.
  ASSERT_GT(declared.size(), 20u) << "the header's REFLECTOR_API declarations were not read";

  // What the packaged shared object exports is what the header declares.
  const fs::path shared_object = unpacked.string() + "-libreflector1/" + library_dir + "/libreflector.so.1.0.0";
  // Keeps the defined dynamic T symbols and strips any "@version" suffix, so the names compare
  // directly with the header's.
  const auto exported = run_shell("nm -D --defined-only --format=posix " + shell_quoted(shared_object.string()) +
                                  " | awk '$2 == \"T\" { sub(/@.*/, \"\", $1); print $1 }'");
  std::set<std::string> exported_names;
  std::istringstream lines(exported.output);
  for (std::string name; std::getline(lines, name);) exported_names.insert(name);
  EXPECT_EQ(exported_names, declared);

  const auto pages = library_pages();
  const auto packaged = files_of("libreflector-dev");
  std::set<std::string> documented;
  for (const auto& page : pages) {
    for (const auto& name : page.names) {
      // The page name "libreflector" is not a function and is skipped.
      if (name == "libreflector") continue;
      documented.insert(name);
      // Named on the page, declared in its synopsis, and reached by name.
      EXPECT_TRUE(declared.count(name)) << page.file << " names " << name << ", which the header lacks";
      EXPECT_TRUE(page.synopsis.count(name)) << page.file << ": no .Fn or .Fo " << name << " in SYNOPSIS";
      const std::string installed = "./usr/share/man/man3/" + name + ".3.gz";
      // The page named after the function is installed as a regular file. Every other name on that
      // page is installed as a link to its .gz.
      const std::string expected =
          name + ".3" == page.file ? "-rw-r--r--" : "l -> " + page.file + ".gz";
      EXPECT_EQ(packaged.count(installed) ? packaged.at(installed) : "(missing)", expected) << installed;
    }
  }
  for (const auto& name : declared) {
    const auto pages_naming = std::count_if(pages.begin(), pages.end(),
                                            [&](const library_page& page) { return page.names.count(name) > 0; });
    // Each declared function must be named by exactly one page: not zero, and not two.
    EXPECT_EQ(pages_naming, 1) << name << " must be named by exactly one section 3 page";
  }
  // Together with the checks above, this means no declared function lacks a page and no page names
  // an undeclared one.
  EXPECT_EQ(documented, declared);
}

}  // namespace
}  // namespace reflector::test

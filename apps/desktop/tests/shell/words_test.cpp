// What the project says of itself: the program's own files speak of the
// program, not of the documents it was built from, and every library the
// program is linked with is named in NOTICES and in the credits card.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The DT_NEEDED names of a 64-bit little-endian ELF file.
std::vector<std::string> needed_libraries(const fs::path& program) {
    const std::string bytes = read_all(program);
    std::vector<std::string> out;
    if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) return out;
    Elf64_Ehdr eh;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const std::size_t at = eh.e_shoff + i * eh.e_shentsize;
        if (at + sizeof(Elf64_Shdr) > bytes.size()) return out;
        std::memcpy(&sections[i], bytes.data() + at, sizeof(Elf64_Shdr));
    }
    for (const auto& s : sections) {
        if (s.sh_type != SHT_DYNAMIC || s.sh_link >= sections.size()) continue;
        const Elf64_Shdr& strings = sections[s.sh_link];
        for (std::size_t at = s.sh_offset;
             at + sizeof(Elf64_Dyn) <= s.sh_offset + s.sh_size && at + sizeof(Elf64_Dyn) <= bytes.size();
             at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn d;
            std::memcpy(&d, bytes.data() + at, sizeof d);
            if (d.d_tag == DT_NULL) break;
            if (d.d_tag == DT_NEEDED && strings.sh_offset + d.d_un.d_val < bytes.size())
                out.emplace_back(bytes.c_str() + strings.sh_offset + d.d_un.d_val);
        }
    }
    return out;
}

}  // namespace

// Words that cite the documents behind the program ("the P-art's text",
// "P-art 3.101") stay out of its code, markup, tests and notes.
TEST(ProjectWords, FilesSpeakOfTheProgramNotOfItsSources) {
    const fs::path root = PAVORET_SOURCE_DIR;
    const std::regex cite(std::string(R"(\b(the|its) )") + "Par" + R"(ts?\b|\b)" + "Par" + R"(ts? give|\b)" + "Par" +
                          R"(t [0-9]+\.[0-9]+|\b)" + "spec" + R"(ification\b)");
    std::vector<fs::path> files = {root / "README.md", root / "NOTICES"};
    for (const char* dir : {"apps/desktop/src", "apps/desktop/ui", "apps/desktop/tests"})
        for (const auto& e : fs::recursive_directory_iterator(root / dir))
            if (e.is_regular_file()) {
                const auto ext = e.path().extension();
                if (ext == ".cpp" || ext == ".h" || ext == ".qml" || ext == ".md" || ext == ".cmake" || ext == ".txt")
                    files.push_back(e.path());
            }
    ASSERT_GT(files.size(), 100u);
    for (const auto& f : files) {
        std::istringstream lines(read_all(f));
        int n = 0;
        for (std::string line; std::getline(lines, line);) {
            ++n;
            EXPECT_FALSE(std::regex_search(line, cite)) << fs::relative(f, root).string() << ":" << n << ": " << line;
        }
    }
    // The README's list of what is missing does not list what the program does.
    EXPECT_EQ(read_all(root / "README.md").find("Device sessions are still being built"), std::string::npos);
}

// Each library the program needs at start is credited in NOTICES and on the
// About card; the C and C++ runtimes of the system are not components.
TEST(ProjectWords, EveryLinkedLibraryIsCredited) {
    const fs::path root = PAVORET_SOURCE_DIR;
    const std::string notices = read_all(root / "NOTICES");
    const std::string credits = read_all(root / "apps/desktop/ui/app/SettingsAboutSection.qml");
    struct Family {
        const char* prefix;
        const char* in_notices;
        const char* in_credits;
    };
    const Family families[] = {
        {"libQt6", "Qt 6", "Qt (LGPL-3.0)"},
        {"libav", "FFmpeg", "FFmpeg"},
        {"libsw", "FFmpeg", "FFmpeg"},
        {"libpulse", "PulseAudio", "PulseAudio"},
        {"libssl", "OpenSSL", "OpenSSL"},
        {"libcrypto", "OpenSSL", "OpenSSL"},
        {"libz.", "zlib", "zlib"},
        {"liblwip", "lwIP", "lwIP"},
        {"libcurl", "libcurl", "libcurl"},
        {"libtesseract", "Tesseract", "Tesseract"},
        {"liblept", "Leptonica", "Leptonica"},
        {"libgomp", "libgomp", "libgomp"},
        {"libqrencode", "libqrencode", "libqrencode"},
        {"libxcb-keysyms", "xcb-util-keysyms", "libxcb"},
        {"libxcb", "libxcb", "libxcb"},
        {"libX11", "libX11", "libX11"},
        {"libXtst", "libXtst", "libX11"},
        {"libXext", "libXext", "libX11"},
        {"libspdlog", "spdlog", "spdlog"},
        {"libfmt", "{fmt}", "fmt"},
    };
    const char* runtime[] = {"libc.", "libm.", "libstdc++", "libgcc_s", "ld-linux"};
    const auto needed = needed_libraries(QUILLET_BINARY);
    ASSERT_GT(needed.size(), 5u);
    for (const auto& lib : needed) {
        SCOPED_TRACE(lib);
        bool system = false;
        for (const char* r : runtime) system = system || lib.starts_with(r);
        if (system) continue;
        const Family* family = nullptr;
        for (const auto& f : families)
            if (lib.starts_with(f.prefix)) {
                family = &f;
                break;
            }
        ASSERT_TRUE(family) << "a linked library that no notice names";
        EXPECT_NE(notices.find(family->in_notices), std::string::npos) << "not in NOTICES";
        EXPECT_NE(credits.find(family->in_credits), std::string::npos) << "not in the credits";
    }
}

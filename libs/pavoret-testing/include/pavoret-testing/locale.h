#pragma once
// The process switched to a single-byte locale for one scope, as a user's
// LANG does to a program that calls setlocale(LC_ALL, "") (Qt does at start):
// the C library's character classes then take bytes above 0x7F as letters
// (0xE9 is one in ISO-8859-1).
// The locale is made from Debian's sources (the `locales` package) into a
// folder of the test's own, so the machine needs none generated.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <string>

#include "pavoret-testing/env.h"

namespace pavoret::testing {

class ScopedLocale {
public:
    // `name` as localedef takes it: "<language>_<territory>.<charmap>".
    explicit ScopedLocale(const std::string& name = "en_US.ISO-8859-1") : locpath_("LOCPATH", nullptr) {
        const auto dot = name.find('.');
        const std::string source = name.substr(0, dot), charmap = name.substr(dot + 1);
        const std::string out = (dir_.path() / name).string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const char* argv[] = {"/usr/bin/localedef", "-i",        source.c_str(), "-f",
                                  charmap.c_str(),      out.c_str(), nullptr};
            ::execv(argv[0], const_cast<char**>(argv));
            ::_exit(127);
        }
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
        ::setenv("LOCPATH", dir_.path().c_str(), 1);
        if (const char* old = std::setlocale(LC_ALL, nullptr)) old_ = old;
        active_ = std::setlocale(LC_ALL, name.c_str()) != nullptr;
    }
    ~ScopedLocale() { std::setlocale(LC_ALL, old_.c_str()); }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;
    // False when the locale could not be made (no `locales` sources).
    bool active() const { return active_; }

private:
    TempDir dir_;
    ScopedEnv locpath_;  // LOCPATH as it was comes back
    std::string old_ = "C";
    bool active_ = false;
};

// Runs `check` under the C locale, then under ISO-8859-1, where the C
// library takes 0xE9 for a letter.
template <class F>
void in_c_and_latin1_locales(const F& check) {
    {
        SCOPED_TRACE("C locale");
        check();
    }
    ScopedLocale latin1;
    ASSERT_TRUE(latin1.active()) << "no ISO-8859-1 locale could be made";
    ASSERT_TRUE(std::isalpha(0xE9)) << "the locale's classes are not Latin-1's";
    SCOPED_TRACE("ISO-8859-1");
    check();
}

}  // namespace pavoret::testing

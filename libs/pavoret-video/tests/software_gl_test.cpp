// The bound on Mesa's software rasteriser threads, in this test's own environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "pavoret-video/software_gl.h"

using namespace pavoret::video;

TEST(SoftwareGl, SetOnlyWhenTheEnvironmentHasNone) {
    struct Case {
        std::optional<std::string> env;
        std::string want_env, want_value;
        bool set_by_program;
    };
    const std::string long_value = "7" + std::string(200, ' ');
    const Case cases[] = {
        {std::nullopt, std::to_string(kSoftwareGlThreads), std::to_string(kSoftwareGlThreads), true},
        {"5", "5", "5", false},
        {"", "", "", false},  // chosen, even if empty: Mesa reads it as the user wrote it
        // Kept whole; only what the log is given is cut.
        {long_value, long_value, long_value.substr(0, 16), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.value_or("(unset)"));
        if (c.env) ::setenv("LP_NUM_THREADS", c.env->c_str(), 1);
        else ::unsetenv("LP_NUM_THREADS");
        const SoftwareGlThreads t = bound_software_gl_threads();
        EXPECT_EQ(t.value, c.want_value);
        EXPECT_EQ(t.set_by_program, c.set_by_program);
        ASSERT_NE(std::getenv("LP_NUM_THREADS"), nullptr);
        EXPECT_EQ(std::string(std::getenv("LP_NUM_THREADS")), c.want_env);
        EXPECT_EQ(describe(t), "LP_NUM_THREADS=" + c.want_value +
                                   (c.set_by_program ? " (set by the program)" : " (kept from the environment)"));
    }
    ::unsetenv("LP_NUM_THREADS");
}

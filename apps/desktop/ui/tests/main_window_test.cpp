#include "ui_fixture.h"

namespace quillet::ui::testing {
namespace {

TEST_F(WindowTest, Builds) {
    EXPECT_EQ(w->page(), "platform");
}

}  // namespace
}  // namespace quillet::ui::testing

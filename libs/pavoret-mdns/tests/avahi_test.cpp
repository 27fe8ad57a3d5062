/*
 * Each test asks AvahiNamespace whether it can run here and skips with the reason if not, then
 * publishes static services, makes one browse_once pass for _remotepairing._tcp and checks the
 * list it returns. The AvahiNamespace object has to stay in scope until the browse ends.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "pavoret-mdns/browser.h"
#include "pavoret-testing/avahi_namespace.h"

using namespace pavoret::mdns;
using pavoret::testing::AvahiNamespace;
using pavoret::testing::StaticService;

namespace {

BrowseOptions short_pass() {
    BrowseOptions o;
    // Both send times fall inside the 1500 ms pass, which leaves about a second for answers to the
    // later one.
    o.pass = std::chrono::milliseconds(1500);
    o.sends = {std::chrono::milliseconds(0), std::chrono::milliseconds(500)};
    return o;
}

}  // namespace

TEST(AvahiBrowse, FindsEveryPublishedInstanceWithPortTxtAndAddress) {
    if (auto why = AvahiNamespace::unavailable()) GTEST_SKIP() << *why;
    AvahiNamespace avahi({
        {"Phone One", "_remotepairing._tcp", 49152, {"identifier=first-id", "authTag=ymFJvkXl"}},
        {"Phone Two", "_remotepairing._tcp", 50000, {"identifier=second-id", "authTag=AAAAAAAA"}},
        {"Printer", "_ipp._tcp", 631, {"rp=x"}},
    });
    auto found = browse_once("_remotepairing._tcp.local.", short_pass());
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 2u) << avahi.output();
    // The list is put in port order so that the indexes below don't depend on which answer came
    // first.
    std::sort(found->begin(), found->end(), [](auto& a, auto& b) { return a.port < b.port; });
    const auto& one = (*found)[0];
    EXPECT_EQ(one.name, "Phone One._remotepairing._tcp.local.");
    EXPECT_EQ(one.port, 49152);
    EXPECT_EQ(one.host, "quillet-test.local.");
    EXPECT_EQ(one.txt_value("identifier"), "first-id");
    EXPECT_EQ(one.txt_value("authTag"), "ymFJvkXl");
    EXPECT_EQ(one.ipv4, (std::vector<std::array<std::uint8_t, 4>>{{127, 0, 0, 1}}));
    EXPECT_EQ((*found)[1].port, 50000);
    EXPECT_EQ((*found)[1].txt_value("identifier"), "second-id");
}

TEST(AvahiBrowse, NoInstancesGiveAnEmptyListAfterThePass) {
    if (auto why = AvahiNamespace::unavailable()) GTEST_SKIP() << *why;
    // Something of another type is published, so the empty list also shows that the type filter
    // works.
    AvahiNamespace avahi({{"Printer", "_ipp._tcp", 631, {}}});
    auto found = browse_once("_remotepairing._tcp.local.", short_pass());
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->empty());
}

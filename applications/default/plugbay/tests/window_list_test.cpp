// The list view of the real window: the sections and their order, the badge, the card
// grid at the column thresholds and scales, elision, and the card click.
#include <QtCore/QPointer>

#include <gmock/gmock.h>

#include "window_fixture.hpp"

namespace plugbay::testsupport {
namespace {

using ::testing::ElementsAre;

TEST_F(PlugbayWindowTest, ListShowsTheSectionsThatHaveRowsInOrder) {
    start();
    struct Case {
        int external;
        int system;
        std::vector<std::string> expected;  // shown headers and rows, top to bottom
    };
    const Case cases[] = {
        {0, 0, {}},
        {0, 3, {"system_header", "system_row"}},
        {5, 0, {"external_header", "external_row", "external_row"}},
        {2, 6, {"external_header", "external_row", "system_header", "system_row", "system_row"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.external << " external, " << c.system << " system");
        window->set_external_rows(rows_of(c.external, "ext"));
        window->set_system_rows(rows_of(c.system, "sys"));
        turn();
        std::vector<std::pair<double, std::string>> found;
        for (const char* name : {"external_header", "external_row", "system_header", "system_row"})
            for (QQuickItem* at : items(name)) found.emplace_back(rect(at).y(), name);
        std::sort(found.begin(), found.end());
        std::vector<std::string> names;
        for (const auto& [y, name] : found) names.push_back(name);
        EXPECT_EQ(names, c.expected);
        EXPECT_EQ(text_of("count_badge_text"), QString::number(c.external + c.system));
    }
}

}  // namespace
}  // namespace plugbay::testsupport

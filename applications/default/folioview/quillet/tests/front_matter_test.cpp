// The front-matter block: where it starts and ends, how its YAML is read, and its table.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quillet/markdown/front_matter.hpp"
#include "zorvan/testing/log_capture.hpp"

namespace fu = folioview::quillet::utils;
using zorvan::testing::LogCapture;

namespace {

// An absent block means the text has no front matter and rest is the whole input; an empty block
// means the delimiters were there with nothing between them.
struct SplitCase {
  std::string text;
  std::optional<std::string> block;
  std::string rest;
};

// The opening line must be exactly three dashes at the very start, so four dashes or a line of
// text before them leave the input whole. The closing line is as strict: "--- " with a trailing
// space is content. Without a closing line the block runs to the end and rest is empty. Windows
// line ends are accepted on the delimiters and kept inside the block.
TEST(FrontMatter, BlockIsTheLinesBetweenTwoDelimiterLines) {
  const std::vector<SplitCase> cases = {
      {"---\ntitle: A\n---\n# H\n", "title: A\n", "# H\n"},
      {"---", "", ""},
      {"---\n", "", ""},
      {"---\n---\nbody", "", "body"},
      {"----\ntitle: A\n---\n", std::nullopt, "----\ntitle: A\n---\n"},
      {"---\ntitle: A---B\n---\nbody", "title: A---B\n", "body"},
      {"---\ntitle: A\n--- \nbody", "title: A\n--- \nbody", ""},
      {"---\na: 1\n", "a: 1\n", ""},
      {"---\r\na: b\r\n---\r\nrest", "a: b\r\n", "rest"},
      {"text\n---\na: b\n---\n", std::nullopt, "text\n---\na: b\n---\n"},
      {"", std::nullopt, ""},
      {"--", std::nullopt, "--"},
  };
  for (const auto& c : cases) {
    const auto split = fu::split_front_matter(c.text);
    // Checked before the block is read, since reading an absent optional is undefined. A mismatch
    // here ends the whole test, so later cases do not run.
    ASSERT_EQ(split.block.has_value(), c.block.has_value()) << c.text;
    if (c.block) {
      EXPECT_EQ(std::string(*split.block), *c.block) << c.text;
    }
    EXPECT_EQ(std::string(split.rest), c.rest) << c.text;
  }
}

// An empty error means the reading must succeed and give these entries; otherwise it must fail and
// entries is not looked at.
struct ReadCase {
  std::string yaml;
  fu::FrontMatter entries;  // expected when error is empty
  std::string error;        // a part of the error text
};

// Plain numbers, booleans and nulls are refused rather than turned into text, so "count: 3" fails
// while "count: \"3\"" and "!!str 3" pass. Words such as yes, on and 12:30 are strings here. Lists
// hold strings only: one number or an inner list fails the whole reading. When a key comes twice
// the last value wins, and the expected entries keep it at the key's first place. Blank or
// comment-only input gives no entries, not an error.
TEST(FrontMatter, ValuesAreStringsOrListsOfStrings) {
  const std::string untagged = "data did not match any variant of untagged enum Cell";
  using List = std::vector<std::string>;
  const std::vector<ReadCase> cases = {
      {"title: \"A & B\"\ntags: [x, y]\n", {{"title", "A & B"}, {"tags", List{"x", "y"}}}, ""},
      {"count: \"3\"", {{"count", "3"}}, ""},
      {"a: 'true'", {{"a", "true"}}, ""},
      {"a: yes\nb: on\nc: 1_000\nd: 12:30\ne: 0x\nf: nullable", {{"a", "yes"}, {"b", "on"},
        {"c", "1_000"}, {"d", "12:30"}, {"e", "0x"}, {"f", "nullable"}}, ""},
      {"a: !!str 3", {{"a", "3"}}, ""},
      {"a: []", {{"a", List{}}}, ""},
      {"b: first\na: x\nb: second", {{"b", "second"}, {"a", "x"}}, ""},
      {"3: three", {{"3", "three"}}, ""},
      {"", {}, ""},
      {"  \n\n", {}, ""},
      {"# only a comment\n", {}, ""},
      {"count: 3", {}, untagged},
      {"a: -7", {}, untagged},
      {"a: 1.5", {}, untagged},
      {"a: 1e3", {}, untagged},
      {"a: .5", {}, untagged},
      {"a: 0o17", {}, untagged},
      {"a: 0x1F", {}, untagged},
      {"a: .inf", {}, untagged},
      {"a: .NaN", {}, untagged},
      {"a: true", {}, untagged},
      {"a: False", {}, untagged},
      {"a: null", {}, untagged},
      {"a: ~", {}, untagged},
      {"a:", {}, untagged},
      {"author: {name: X}", {}, untagged},
      {"a: [x, 1]", {}, untagged},
      {"a: [x, [y]]", {}, untagged},
      {"- a\n- b", {}, "expected a map"},
      {"just text", {}, "expected a map"},
      {"a: [unclosed", {}, "end of sequence"},
  };
  for (const auto& c : cases) {
    const auto read = fu::read_front_matter(c.yaml);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << c.yaml << ": " << read.error();
      EXPECT_EQ(*read, c.entries) << c.yaml;
    } else {
      ASSERT_FALSE(read.has_value()) << c.yaml;
      // Only a part of the message is compared, so other details in it may vary.
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.yaml << ": " << read.error();
    }
  }
}

// The keys form one header row and the values one body row, in the order of the entries. Text is
// escaped, including the slash and both kinds of quote. A list is not written out: its cell holds
// a placeholder and a warning is logged.
TEST(FrontMatter, TableHasAHeaderRowOfKeysAndARowOfValues) {
  // Created before the conversion so that it is listening when the warning is logged.
  const LogCapture log("folioview::quillet::utils");
  const fu::FrontMatter entries = {{"title", "A & B"},
                                   {"tags", std::vector<std::string>{"x", "y"}},
                                   {"path", "a/b <\"it's\">"}};
  EXPECT_EQ(fu::frontmatter_to_html_table(entries),
            "<table>\n<thead>\n<tr>\n"
            "<th align=\"center\">title</th>\n"
            "<th align=\"center\">tags</th>\n"
            "<th align=\"center\">path</th>\n"
            "</tr>\n</thead>\n<tbody>\n<tr>\n"
            "<td align=\"center\">A &amp; B</td>\n"
            "<td align=\"center\">{Skipped nested table}</td>\n"
            "<td align=\"center\">a&#x2F;b &lt;&quot;it&#x27;s&quot;&gt;</td>\n"
            "</tr>\n</tbody>\n</table>\n");
  // One list among the three entries gives exactly one warning.
  EXPECT_EQ(log.count(spdlog::level::warn, "Nested tables aren't supported yet. Skipping"), 1U);
  // No entries still give both rows, just without cells.
  EXPECT_EQ(fu::frontmatter_to_html_table({}),
            "<table>\n<thead>\n<tr>\n</tr>\n</thead>\n<tbody>\n<tr>\n</tr>\n</tbody>\n</table>\n");
}

}  // namespace

// CommonMark's own examples through the converter alone: first with every extension
// and extra off, then with the pipeline's settings, where each changed example is listed
// under the settings that change it and must pass again with those settings off.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quillet/markdown/converter.hpp"
#include "zorvan/testing/program_relative.hpp"

namespace fm = folioview::quillet::markdown;

namespace {

// One example read from the file. The number is its place in the file counted from 1, and it is
// the key both maps of exceptions use; html is the output the converter must match byte for byte.
struct Example {
  int number = 0;
  std::string section;
  std::string markdown;
  std::string html;
};

// The examples file shows a tab as a visible arrow, so both sides of an example go through here
// before they are compared. The arrow is three bytes in UTF-8 and shrinks to one: in "a→b" it is
// found at 1, becomes a tab there, and the search goes on from 2.
std::string untab(std::string text) {
  const std::string arrow = "\xE2\x86\x92";
  for (auto at = text.find(arrow); at != std::string::npos; at = text.find(arrow, at + 1)) {
    text.replace(at, arrow.size(), "\t");
  }
  return text;
}

// Reads the file line by line through three states: prose until an opening fence, then markdown
// until a lone ".", then html until the closing fence. A file that cannot be opened records a
// failure and gives an empty list.
std::vector<Example> load_examples() {
  const std::string path = zorvan::testing::program_relative(QUILLET_COMMONMARK_EXAMPLES);
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  // An opening line starts with this fence and " example", while a closing line must equal it
  // exactly. Shorter runs of backticks inside an example are therefore kept as its content.
  const std::string fence(32, '`');
  std::vector<Example> examples;
  std::string line;
  std::string section;
  int state = 0;  // 0 prose, 1 markdown, 2 html
  Example current;
  while (std::getline(in, line)) {
    if (state == 0) {
      if (line.rfind(fence + " example", 0) == 0) {
        state = 1;
        // Numbered from the examples already stored, so the first gets 0 + 1 = 1. Skipping or
        // reordering examples here would shift the keys of both maps.
        current = Example{static_cast<int>(examples.size()) + 1, section, {}, {}};
      } else if (line.rfind("#", 0) == 0) {
        // Headings count only between examples; a "#" line inside one is its content. The text
        // after the first space is kept, and with no space npos + 1 wraps to 0, which keeps the
        // whole line.
        section = line.substr(line.find(' ') + 1);
      }
    } else if (line == fence) {
      current.markdown = untab(current.markdown);
      current.html = untab(current.html);
      examples.push_back(current);
      state = 0;
    } else if (state == 1 && line == ".") {
      // The separator is recognised only while reading markdown, so a lone "." in the html part
      // stays in the expected output.
      state = 2;
    } else {
      (state == 1 ? current.markdown : current.html) += line + "\n";
    }
  }
  return examples;
}

// Loaded on the first call and kept for the whole run, so the tests share one reading of the file.
const std::vector<Example>& examples() {
  static const auto loaded = load_examples();
  return loaded;
}

// Where md4c 0.4.8 still follows CommonMark 0.30 (the examples 0.31 changed).
const std::map<int, std::string>& known_differences() {
  // The tests look only at the keys; the texts tell the reader what differs.
  static const std::map<int, std::string> known = {
      {10, "a tab after the opening #s stays in the heading's text"},
      {82, "a tab before the end of a setext heading's text stays in it"},
      {171, "<textarea> does not start an HTML block of the first kind"},
      {354, "currency signs do not count as punctuation for emphasis flanking"},
      {625, "\"--\" inside an HTML comment ends the raw HTML"},
      {626, "\"<!-->\" and \"<!--->\" are not comments"},
  };
  return known;
}

enum class Setting { Tables, Strikethrough, Autolinks, TaskLists, Smart, Emoji };

// Starts from the pipeline's settings and turns off just the named ones. With Smart alone, tables
// and emoji shortcodes keep their pipeline values, so a match with the standard output shows that
// Smart by itself made the difference.
fm::ConverterOptions without(std::set<Setting> off) {
  auto options = fm::ConverterOptions::pipeline();
  for (const auto setting : off) {
    switch (setting) {
      case Setting::Tables:
        options.tables = false;
        break;
      case Setting::Strikethrough:
        options.strikethrough = false;
        break;
      case Setting::Autolinks:
        options.autolinks = false;
        break;
      case Setting::TaskLists:
        options.task_lists = false;
        break;
      case Setting::Smart:
        options.smart_punctuation = false;
        break;
      case Setting::Emoji:
        options.emoji_shortcodes = false;
        break;
    }
  }
  return options;
}

// The examples the pipeline's settings change, with the settings that change them.
const std::map<int, std::set<Setting>>& changed_by_settings() {
  // Smart punctuation: quotes, dashes and ellipses in text (none in code or raw HTML).
  // Autolinks: e-mail addresses and URLs inside text that CommonMark keeps as text.
  static const std::map<int, std::set<Setting>> changed = {
      {14, {Setting::Smart}},
      {46, {Setting::Smart}},
      {55, {Setting::Smart}},
      {87, {Setting::Smart}},
      {91, {Setting::Smart}},
      {106, {Setting::Smart}},
      {197, {Setting::Smart}},
      {209, {Setting::Smart}},
      {210, {Setting::Smart}},
      {343, {Setting::Smart}},
      {352, {Setting::Smart}},
      {359, {Setting::Smart}},
      {363, {Setting::Smart}},
      {380, {Setting::Smart}},
      {385, {Setting::Smart}},
      {395, {Setting::Smart}},
      {508, {Setting::Smart}},
      {590, {Setting::Smart}},
      {608, {Setting::Autolinks}},
      {611, {Setting::Autolinks}},
      {612, {Setting::Autolinks}},
      {619, {Setting::Smart}},
      {620, {Setting::Smart}},
      {622, {Setting::Smart}},
      {624, {Setting::Smart}},
      {632, {Setting::Smart}},
      {650, {Setting::Smart}},
  };
  return changed;
}

// The other tests loop over the examples and would pass on an empty list, so this one demands a
// plausible number of them.
TEST(CommonMarkExamples, ExamplesLoad) { EXPECT_GT(examples().size(), 600U); }

TEST(CommonMarkExamples, EveryExamplePassesWithEverythingOff) {
  const fm::ConverterOptions plain;
  int failed = 0;
  for (const auto& example : examples()) {
    const auto html = fm::markdown_to_html(example.markdown, plain);
    const bool known = known_differences().count(example.number) != 0;
    if (known) {
      // A listed difference must still differ. When the converter starts to give the expected
      // output, this fails and tells the maintainer that the entry is out of date.
      EXPECT_NE(html, example.html) << "example " << example.number << " now passes";
    } else if (html != example.html) {
      // Neither this failure nor the one above stops the loop, so a single run prints every
      // mismatch; the count closes the report and leaves known differences out.
      ++failed;
      ADD_FAILURE() << "example " << example.number << " (" << example.section << ")\n"
                    << example.markdown << "--- expected\n" << example.html << "--- got\n" << html;
    }
  }
  EXPECT_EQ(failed, 0);
}

// An unlisted example must come out unchanged under the pipeline's settings. A listed one must
// change, and must match again once its own settings are off.
TEST(CommonMarkExamples, PipelineSettingsChangeOnlyTheListedExamples) {
  for (const auto& example : examples()) {
    // These miss the expected html even with plain settings, so neither comparison below would
    // mean anything for them.
    if (known_differences().count(example.number) != 0) {
      continue;
    }
    const auto html = fm::markdown_to_html(example.markdown, fm::ConverterOptions::pipeline());
    const auto listed = changed_by_settings().find(example.number);
    if (listed == changed_by_settings().end()) {
      EXPECT_EQ(html, example.html) << "example " << example.number << " (" << example.section
                                    << ")\n" << example.markdown;
      continue;
    }
    // Both checks are needed: example 608 must differ with autolinks on, which catches a stale
    // entry, and match with them off, which catches an entry listed under the wrong setting.
    EXPECT_NE(html, example.html) << "example " << example.number << " is listed but unchanged";
    EXPECT_EQ(fm::markdown_to_html(example.markdown, without(listed->second)), example.html)
        << "example " << example.number << " with its settings off\n" << example.markdown;
  }
}

}  // namespace

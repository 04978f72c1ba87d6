/*
 * Pins the exact output of Text, Segment and Link for input that tries to leave its element,
 * attribute or path segment, and for plain text that must come through unchanged.
 */
#include "serve/html.h"

#include <gtest/gtest.h>

namespace serve::html {
namespace {

TEST(BoardHtml, TextEscapesEveryCharacterThatEndsAnElementOrAttribute) {
  struct Case {
    const char* given;
    const char* want;
  };
  // The bell case is split into two literals because "\x07" followed directly by "e" would be read
  // as one longer hex escape.
  for (const Case& c : std::initializer_list<Case>{
           {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
           {"\" onmouseover=\"x", "&quot; onmouseover=&quot;x"},
           {"' autofocus '", "&#39; autofocus &#39;"},
           {"a & b &amp;", "a &amp; b &amp;amp;"},
           {"line\nnext\ttab", "line\nnext\ttab"},
           {"bell\x07" "esc\x1b[31m", "bell esc [31m"},
           {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
       })
    EXPECT_EQ(Text(c.given), c.want) << c.given;
}

TEST(BoardHtml, SegmentKeepsAnIdOneSegmentOfOurs) {
  EXPECT_EQ(Segment("task-1_a.b~"), "task-1_a.b~");
  EXPECT_EQ(Segment("../../etc/passwd"), "..%2F..%2Fetc%2Fpasswd");
  EXPECT_EQ(Segment("javascript:alert(1)"), "javascript%3Aalert%281%29");
  EXPECT_EQ(Segment("a b?c#d%e"), "a%20b%3Fc%23d%25e");
  // Dots stay as they are inside a longer segment, but are encoded when they are the whole of it.
  EXPECT_EQ(Segment(".."), "%2E%2E");
  EXPECT_EQ(Segment("\xc3\xa9"), "%C3%A9");
}

TEST(BoardHtml, LinkEscapesTheHrefAndTheLabel) {
  EXPECT_EQ(Link("/runs/", "\"><img src=x>", "<b>"),
            "<a href=\"/runs/%22%3E%3Cimg%20src%3Dx%3E\">&lt;b&gt;</a>");
}

}  // namespace
}  // namespace serve::html

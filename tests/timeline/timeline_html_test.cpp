// The timeline page as text: what it embeds and how, and what it returns when
// the stream fails. The page's drawing is checked in a browser
// (check_timeline_page.py).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "timeline_html.h"

namespace {

using quorvex::timeline_detail::WriteTimelineHtml;

const char kTraceOpen[] = "<script type=\"application/json\" id=\"qv-trace\">";

// Writes the page of `json` to a temporary file and reads it back.
std::string PageOf(const std::string& json) {
    std::FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return std::string();
    EXPECT_TRUE(WriteTimelineHtml(file, json.data(), json.size()));
    std::rewind(file);
    std::string page;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) page.append(buffer, got);
    std::fclose(file);
    return page;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return text;
}

// The text of the trace element: from its opening tag to the first "</script"
// in any case, where an HTML parser ends it.
std::string EmbeddedTrace(const std::string& page) {
    const std::size_t open = page.find(kTraceOpen);
    if (open == std::string::npos) return "(no trace element)";
    const std::size_t start = open + sizeof kTraceOpen - 1;
    const std::size_t end = Lower(page).find("</script", start);
    return end == std::string::npos ? "(not closed)" : page.substr(start, end - start);
}

std::string Unescaped(std::string text) {
    const struct {
        const char* escape;
        const char* character;
    } kEscapes[] = {{"\\u003c", "<"}, {"\\u003e", ">"}, {"\\u0026", "&"}};
    for (const auto& e : kEscapes) {
        for (std::size_t at = 0; (at = text.find(e.escape, at)) != std::string::npos; ++at) {
            text.replace(at, 6, e.character);
        }
    }
    return text;
}

// Names that would end the script, open markup or a comment if the trace
// went into the page as it is; quotes and text in other scripts.
TEST(TimelineHtmlTest, EveryNameStaysInsideTheTraceElement) {
    const char* const kNames[] = {
        "</script>",
        "</SCRIPT ><script>document.title='owned'</script>",
        "</ScRiPt\t",
        "<!-- <script>",
        "]]></script><img src=x onerror=alert(1)>",
        "a < b && c > d",
        "say \\\"hi\\\"",
        "&lt;&amp;&#x3c;",
        "na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac \xe2\x9c\x93",
        "<\\/script>",
    };
    for (const char* name : kNames) {
        SCOPED_TRACE(name);
        const std::string json = std::string("{\"traceEvents\":[{\"name\":\"") + name +
                                 "\",\"ph\":\"X\",\"ts\":1,\"dur\":2,\"pid\":1,\"tid\":1}]}";
        const std::string page = PageOf(json);
        const std::string embedded = EmbeddedTrace(page);
        EXPECT_EQ(embedded.find_first_of("<>&"), std::string::npos) << embedded;
        EXPECT_EQ(Unescaped(embedded), json);
        // The page's own two scripts, and no third one.
        std::size_t scripts = 0;
        const std::string lower = Lower(page);
        for (std::size_t at = 0; (at = lower.find("<script", at)) != std::string::npos; ++at) ++scripts;
        EXPECT_EQ(scripts, 2u);
    }
}

TEST(TimelineHtmlTest, PageIsWholeAndFetchesNothing) {
    const std::string json = "{\"traceEvents\":[]}";
    const std::string page = PageOf(json);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
    EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
    // The character set is declared within the first 1024 bytes, where a
    // browser looks for it.
    EXPECT_LT(page.find("<meta charset=\"utf-8\">"), 1024u);
    const std::string lower = Lower(page);
    for (const char* reference : {"http:", "https:", "src=", "href=", "url(", "@import", "<link", "<iframe"}) {
        EXPECT_EQ(lower.find(reference), std::string::npos) << reference;
    }
    // Names reach the document as text only.
    EXPECT_EQ(page.find("innerHTML"), std::string::npos);
    EXPECT_EQ(page.find("insertAdjacentHTML"), std::string::npos);
    EXPECT_EQ(page.find("document.write"), std::string::npos);
    EXPECT_EQ(EmbeddedTrace(page), json);
}

TEST(TimelineHtmlTest, EmptyTraceMakesAPageThatSaysSo) {
    const std::string page = PageOf("");
    EXPECT_EQ(EmbeddedTrace(page), "");
    EXPECT_NE(page.find("the page holds no trace"), std::string::npos);
}

TEST(TimelineHtmlTest, ReturnsFalseWhenTheStreamFails) {
    const std::string json = "{\"traceEvents\":[]}";
    // A stream open for reading only: every write fails.
    const char* const kPath = "timeline_html_test.read_only";
    std::FILE* make = std::fopen(kPath, "wb");
    ASSERT_NE(make, nullptr);
    std::fclose(make);
    std::FILE* read_only = std::fopen(kPath, "rb");
    ASSERT_NE(read_only, nullptr);
    EXPECT_FALSE(WriteTimelineHtml(read_only, json.data(), json.size()));
    std::fclose(read_only);
    std::remove(kPath);
#ifndef _WIN32
    // A device that takes no byte: the writes fail once the stream's buffer
    // is full, the flush that ends the page fails in any case.
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    EXPECT_FALSE(WriteTimelineHtml(full, json.data(), json.size()));
    std::fclose(full);
#endif
    // No stream, or no trace where one is announced.
    EXPECT_FALSE(WriteTimelineHtml(nullptr, json.data(), json.size()));
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(WriteTimelineHtml(file, nullptr, 5));
    std::fclose(file);
}

}  // namespace

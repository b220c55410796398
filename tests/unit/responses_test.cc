/*
 * Checks the response builders as plain functions, with no server or runtime started. Status, body
 * and the whole header list are compared for equality, so an added, missing or changed header
 * fails a test. The content type, page policy and WebSocket origin tests run through tables of
 * inputs and expected strings. The offline page is instead searched for fragments, with a counting
 * helper that also proves what the page leaves out.
 */
#include "protocol/responses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace {

// Overlapping matches count too, because the search resumes one character after the last match:
// "aa" in "aaa" gives 2. An empty `what` matches at each position including the end, so it gives
// the text's size plus 1.
std::size_t count(std::string_view text, std::string_view what)
{
    std::size_t found = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        ++found;
    return found;
}

TEST(Responses, ContentTypeByLastExtension)
{
    struct Case {
        std::string_view path;
        std::string_view type;
    };
    // Only what follows the last dot decides, in either case: "photo.jpg.txt" is text and
    // "img/Hero.PNG" is a PNG. No extension, an empty one ("archive.") or an unlisted one (".htm",
    // ".ttf") falls back to application/octet-stream. The match is exact, so "s.wav " with its
    // trailing space falls back too, and a dot in a directory name ("a.b/c") gives the file no
    // type.
    const Case cases[] = {
        {"img/Hero.PNG", "image/png"},
        {"data/level.map", "application/json; charset=utf-8"},
        {"LICENSE", "application/octet-stream"},
        {"archive.", "application/octet-stream"},
        {"font.ttf", "application/octet-stream"},
        {"a.b/c", "application/octet-stream"},
        {"app.min.js", "text/javascript; charset=utf-8"},
        {"photo.jpg.txt", "text/plain; charset=utf-8"},
        {"page.htm", "application/octet-stream"},
        {"intro.mp4", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"assets/ui.HTML", "text/html; charset=utf-8"},
        {"mod.mjs", "text/javascript; charset=utf-8"},
        {"README.md", "text/plain; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"client.json", "application/json; charset=utf-8"},
        {"feed.xml", "application/xml; charset=utf-8"},
        {"game.wasm", "application/wasm"},
        {"a.jpg", "image/jpeg"},
        {"a.JPEG", "image/jpeg"},
        {"a.gif", "image/gif"},
        {"a.webp", "image/webp"},
        {"a.svg", "image/svg+xml"},
        {"favicon.ico", "image/x-icon"},
        {"f.woff", "font/woff"},
        {"f.woff2", "font/woff2"},
        {"s.ogg", "audio/ogg"},
        {"s.mp3", "audio/mpeg"},
        {"s.wav", "audio/wav"},
        {"s.wav ", "application/octet-stream"},
        {"s.pngx", "application/octet-stream"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(content_type_for(c.path), c.type) << "path \"" << c.path << "\"";
}

TEST(Responses, TextResponseHasExactlyTheTextAndTwoHeaders)
{
    auto response = text_response(404, "not found");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "not found");
    EXPECT_EQ(response.body.size(), 9u);
    EXPECT_EQ(
        response.headers, (Headers{{"content-type", "text/plain; charset=utf-8"}, {"cache-control", "no-store"}}));
}

TEST(Responses, MakeResponseKeepsBodyBytesAndHeaderOrder)
{
    // The length must be given: built from the literal alone, the body would end at its leading
    // zero byte and be empty. The three bytes also cover one that is not valid UTF-8 and a
    // trailing newline.
    Bytes body("\0\xff\n", 3);
    auto response = make_response(206, "image/png", cache_policy::long_term, body);
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(response.body, body);
    EXPECT_EQ(response.headers,
        (Headers{{"content-type", "image/png"}, {"cache-control", "public, max-age=31536000, immutable"}}));
}

TEST(Responses, HtmlResponseCarriesThePolicyForTheOrigin)
{
    struct Case {
        std::string_view origin;
        std::string_view connect;
    };
    // `connect` is the origin itself followed by its WebSocket form, with host and port kept:
    // https pairs with wss, http with ws.
    const Case cases[] = {
        {"https://play.kelvane.example", "https://play.kelvane.example wss://play.kelvane.example"},
        {"http://127.0.0.1:8787", "http://127.0.0.1:8787 ws://127.0.0.1:8787"},
    };
    for (const auto& c : cases) {
        auto response = html_response(c.origin, "<p>x</p>");
        // Compared as one string, so the order of directives and sources and the spacing matter as
        // well; a change to the page's policy has to be repeated here.
        const std::string policy
            = "default-src 'self' kelvane: https://kelvane.localhost; "
              "script-src 'self' kelvane: https://kelvane.localhost 'unsafe-eval' 'wasm-unsafe-eval'; "
              "style-src 'self' kelvane: https://kelvane.localhost 'unsafe-inline'; "
              "img-src 'self' kelvane: https://kelvane.localhost data: blob:; "
              "media-src 'self' kelvane: https://kelvane.localhost data: blob:; "
              "font-src 'self' kelvane: https://kelvane.localhost data:; "
              "worker-src 'self' kelvane: https://kelvane.localhost blob:; "
              "connect-src 'self' kelvane: https://kelvane.localhost "
            + std::string(c.connect)
            + "; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'; frame-ancestors 'none'";
        EXPECT_EQ(response.status, 200) << c.origin;
        EXPECT_EQ(response.body, "<p>x</p>") << c.origin;
        EXPECT_EQ(response.headers,
            (Headers{{"content-type", "text/html; charset=utf-8"}, {"cache-control", "no-cache"},
                {"content-security-policy", policy}}))
            << c.origin;
    }
}

TEST(Responses, WebsocketOrigin)
{
    struct Case {
        std::string_view origin;
        std::string_view expected;
    };
    // Only the scheme is swapped. An origin that is neither http nor https, the empty one
    // included, comes back unchanged.
    const Case cases[] = {
        {"https://play.kelvane.example", "wss://play.kelvane.example"},
        {"http://127.0.0.1:8787", "ws://127.0.0.1:8787"},
        {"ftp://host", "ftp://host"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(websocket_origin(c.origin), c.expected) << c.origin;
}

TEST(Responses, OfflinePageNamesTheProductAndLinksOnlyHome)
{
    const auto page = offline_page();
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << page;
    EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(page.find("<title>Kelvane</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>Kelvane</h1>"), std::string::npos);
    EXPECT_NE(page.find("<p>Can't reach the Kelvane server to download the game. Check your internet connection and "
                        "try again.</p>"),
        std::string::npos);
    // Trying again is a plain link to "/", so it works without any script.
    EXPECT_NE(page.find("<a href=\"/\"><button>Try again</button></a>"), std::string::npos);
    // The one "href=" is the retry link; with no "src=" either, the page names no stylesheet,
    // image or script to fetch, which it could not load while the server is out of reach. Its
    // style is inline.
    EXPECT_EQ(count(page, "href="), 1u);
    EXPECT_EQ(count(page, "src="), 0u);
    EXPECT_EQ(count(page, "<script"), 0u);
    EXPECT_EQ(count(page, "<style>"), 1u);
    EXPECT_EQ(count(page, "<div class=\"box\">"), 1u);
    // The heading, the sentence and the button come in that order inside the box.
    auto box = page.find("<div class=\"box\">");
    auto heading = page.find("<h1>");
    auto sentence = page.find("<p>");
    auto link = page.find("<a href");
    // A fragment that is not found yields npos, the largest value, which would pass as the
    // right-hand side here. The order therefore means something only together with the presence
    // checks above.
    EXPECT_LT(box, heading);
    EXPECT_LT(heading, sentence);
    EXPECT_LT(sentence, link);
}

} // namespace
} // namespace kelvane

#include "window/committed_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace {

// The main frame's loads as the view reports them, and what may be decided for the page after each.
TEST(CommittedPage, DecisionsFollowTheDocumentThatCommitted)
{
    struct Step {
        enum { Started, Committed, Finished } event;
        std::string uri; // for Committed
        bool game_runs;
        bool game_settled;
    };
    struct Case {
        std::string_view name;
        std::vector<Step> steps;
    };
    const std::string game = "kelvane://localhost/";
    const std::string remote = "http://127.0.0.1:8790/attack.html";
    const Case cases[] = {
        {"before the first commit nothing is the game", {{Step::Started, "", false, false}}},
        {"the game's first load",
            {{Step::Started, "", false, false}, {Step::Committed, game, true, true}, {Step::Finished, "", true, true}}},
        // While a remote page loads the game, the remote page still runs: it is not the game.
        {"a remote page navigating to the game",
            {{Step::Committed, remote, false, false}, {Step::Started, "", false, false},
                {Step::Committed, game + "index.html", true, true}}},
        // The game leaving for a remote page: its document still runs until the other commits,
        // but nothing is decided for it meanwhile.
        {"the game navigating away",
            {{Step::Committed, game, true, true}, {Step::Started, "", true, false},
                {Step::Committed, remote, false, false}}},
        // A load that ends before it commits (a download, a cancelled load) leaves the old page.
        {"a load that never commits",
            {{Step::Committed, game, true, true}, {Step::Started, "", true, false}, {Step::Finished, "", true, true}}},
        {"a remote page's load that never commits",
            {{Step::Committed, remote, false, false}, {Step::Started, "", false, false},
                {Step::Finished, "", false, false}}},
        {"the close sequence's blank page",
            {{Step::Committed, game, true, true}, {Step::Committed, "about:blank", false, false}}},
        {"look-alike addresses",
            {{Step::Committed, "kelvane://localhost.example/", false, false},
                {Step::Committed, "kelvane://localhost", false, false},
                {Step::Committed, "https://kelvane.localhost/", false, false},
                {Step::Committed, "blob:kelvane://localhost/1", false, false},
                {Step::Committed, "kelvane://localhost/settings", true, true}}},
    };
    for (const auto& c : cases) {
        CommittedPage page;
        int index = 0;
        for (const auto& step : c.steps) {
            switch (step.event) {
            case Step::Started:
                page.load_started();
                break;
            case Step::Committed:
                page.load_committed(step.uri);
                break;
            case Step::Finished:
                page.load_finished();
                break;
            }
            EXPECT_EQ(page.game_runs(), step.game_runs) << c.name << ", step " << index;
            EXPECT_EQ(page.game_settled(), step.game_settled) << c.name << ", step " << index;
            ++index;
        }
    }
}

} // namespace
} // namespace kelvane

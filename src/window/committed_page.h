#pragma once
// What the main frame of the view holds, as its loads report it: the address of the document that
// committed last, and whether another load has started since. Decisions about "is this the game?"
// rest on it, never on the address the view is about to load, since the old document runs on
// until the new one commits. Toolkit-free; one owner, one thread.

#include <string>
#include <string_view>

namespace kelvane {

// True for an address of the program's own origin, kelvane://localhost/.
[[nodiscard]] bool is_game_address(std::string_view uri);

class CommittedPage {
public:
    // A load of the main frame began: nothing is settled until it commits or ends.
    void load_started();
    // A new document replaced the old one at `uri`.
    void load_committed(std::string uri);
    // The load ended; one that failed before it committed (a download, a cancelled load) leaves
    // the old document shown.
    void load_finished();

    // The document that runs in the main frame is the game's (or one of its pages): what it asks
    // of the scheme and the downloads it starts are the game's.
    [[nodiscard]] bool game_runs() const;
    // The game runs and no other load is under way: the page may be asked for a permission, may
    // log, may go fullscreen, may be handed dropped files.
    [[nodiscard]] bool game_settled() const;

private:
    std::string committed_; // empty until the first commit
    bool loading_ = false;
};

} // namespace kelvane

/*
 * Follows the main frame through its load events. A commit already clears the loading flag, so the
 * game counts as settled before load_finished arrives; a failed load leaves committed_ as it was.
 */
#include "window/committed_page.h"

#include "lib/startup.h"

#include <utility>

namespace kelvane {

bool is_game_address(std::string_view uri)
{
    return uri.starts_with(kStartUrl);
}

void CommittedPage::load_started()
{
    loading_ = true;
}

void CommittedPage::load_committed(std::string uri)
{
    committed_ = std::move(uri);
    loading_ = false;
}

void CommittedPage::load_finished()
{
    loading_ = false;
}

bool CommittedPage::game_runs() const
{
    return is_game_address(committed_);
}

bool CommittedPage::game_settled() const
{
    return game_runs() && !loading_;
}

} // namespace kelvane

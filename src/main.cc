#include "platform/dialog.h"
#include "platform/gtk_desktop.h"
#include "platform/restart.h"

int main()
{
    auto desktop = kelvane::make_gtk_desktop();
    auto dialogs = kelvane::make_gtk_dialogs();
    auto restart = kelvane::make_gtk_restart();
    kelvane::run(*desktop, *dialogs, *restart);
}

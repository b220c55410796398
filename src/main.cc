#include "platform/gtk_desktop.h"

int main()
{
    kelvane::run(*kelvane::make_gtk_desktop());
}

#include "window/mail_link.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

// Only the recipients and the fields of a mail the player still reads reach the mail program;
// attach= and every other field a mail program might act on are dropped, however they are spelt.
TEST(MailLink, KeepsOnlyTheFieldsOfAMail)
{
    struct Case {
        std::string_view given;
        std::string_view handed_over;
    };
    const Case cases[] = {
        {"mailto:support@kelvane.example?subject=Kelvane%20demo",
            "mailto:support@kelvane.example?subject=Kelvane%20demo"},
        {"mailto:a@x.example", "mailto:a@x.example"},
        {"mailto:a@x.example?to=b@x.example&cc=c@x.example&bcc=d@x.example&subject=s&body=line%0Aline",
            "mailto:a@x.example?to=b@x.example&cc=c@x.example&bcc=d@x.example&subject=s&body=line%0Aline"},
        {"mailto:a@x.example?subject=hi&attach=/home/player/.ssh/id_rsa&body=b",
            "mailto:a@x.example?subject=hi&body=b"},
        {"mailto:a@x.example?attach=file:///etc/passwd", "mailto:a@x.example"},
        {"mailto:a@x.example?ATTACH=/x&Attachment=/y&%61ttach=/z&subject=s", "mailto:a@x.example?subject=s"},
        {"mailto:a@x.example?SUBJECT=s&Body=b", "mailto:a@x.example?SUBJECT=s&Body=b"},
        {"mailto:a@x.example?%73ubject=s", "mailto:a@x.example?%73ubject=s"},
        {"mailto:a@x.example?x-mailer=m&in-reply-to=r&subject", "mailto:a@x.example?subject"},
        {"mailto:a@x.example?&&subject=s&", "mailto:a@x.example?subject=s"},
        {"mailto:?to=a@x.example&attach=/x", "mailto:?to=a@x.example"},
        {"MAILTO:a@x.example?attach=/x", "mailto:a@x.example"},
        {"mailto:a@x.example?subject=s#attach=/x", "mailto:a@x.example?subject=s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mail_address_for_desktop(c.given), c.handed_over) << c.given;
}

} // namespace
} // namespace kelvane

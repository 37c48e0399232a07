// The redraw of a conversation on a plain grid: what each row shows, which rows are written
// again, how far the view moves, and the sender colours.
#include "platform/CodePage.h"
#include "windows/U_Conversation.h"

#include <gtest/gtest.h>

namespace {

const std::string kMe = "123456";
const std::string kOther = "654321";

std::string Cp(const std::string& utf8) {
    return platform::Utf8ToCp1251(utf8);
}

TMess Header(const std::string& date) {
    return TMess{"", date, "", "", "", false};
}
TMess Row(const std::string& sender, const std::string& text, const std::string& mtime,
          bool unread = false) {
    return TMess{sender, text, mtime, "", "", unread};
}
std::vector<TMess> FromOthers(int count) {
    std::vector<TMess> mess{Header("01.06.2026")};
    for (int i = 1; i < count; ++i)
        mess.push_back(Row(kOther, "m" + std::to_string(i), "01.06.2026 10:00:00"));
    return mess;
}

class DialogViewTest : public ::testing::Test {
  protected:
    // Names as a cache would give them: the own name, and "N:" before any other number.
    TGridModel grid{10};
    TDialogView view{grid, [](const std::string& number) {
                         return number == kMe
                                    ? QStringLiteral("Я")
                                    : QStringLiteral("N:") + QString::fromStdString(number);
                     }};
    std::vector<QString> Column(int col) const {
        std::vector<QString> out;
        for (int r = 0; r < grid.RowCount(); ++r)
            out.push_back(grid.Cell(col, r));
        return out;
    }
};

TEST_F(DialogViewTest, NoMessagesThenTheFirstMessagesWithTheirDayHeaders) {
    EXPECT_FALSE(view.Draw({}, false, kMe));
    EXPECT_EQ(Column(1), std::vector<QString>{kNoMessagesText});
    EXPECT_EQ(Column(0), std::vector<QString>{QString()});

    const std::vector<TMess> mess = {
        Header("01.06.2026"), Row(kOther, Cp("Здравствуйте"), "01.06.2026 9:07:03"),
        Row(kMe, Cp("Добрый день"), "01.06.2026 19:07:03"), Header("02.06.2026"),
        Row(kOther, "a\r\nb", "02.06.2026 10:00:00")};
    ASSERT_TRUE(view.Draw(mess, true, kMe));
    EXPECT_EQ(Column(0), (std::vector<QString>{"", "N:654321", "Я", "", "N:654321"}));
    EXPECT_EQ(Column(1), (std::vector<QString>{"01.06.2026", "Здравствуйте", "Добрый день",
                                               "02.06.2026", "a\nb"}));
    EXPECT_EQ(Column(2), (std::vector<QString>{"", "9:07:03", "19:07:03", "", "10:00:00"}));

    // Emptied again (the whole history went): the row holds the notice alone.
    EXPECT_FALSE(view.Draw({}, true, kMe));
    EXPECT_EQ(Column(0), std::vector<QString>{QString()});
    EXPECT_EQ(Column(1), std::vector<QString>{kNoMessagesText});
    EXPECT_EQ(Column(2), std::vector<QString>{QString()});
}

TEST_F(DialogViewTest, NewRowsAreTheOnlyRowsWrittenAndTheViewMovesByThem) {
    auto mess = FromOthers(30);
    ASSERT_TRUE(view.Draw(mess, false, kMe));
    EXPECT_EQ(grid.TopRow(), 20); // a change of service shows the end
    grid.SetTopRow(5);            // the user scrolled up
    grid.ResetWrites();

    for (int i = 0; i < 3; ++i)
        mess.push_back(Row(kOther, "new" + std::to_string(i), "01.06.2026 11:00:00"));
    ASSERT_TRUE(view.Draw(mess, true, kMe));
    EXPECT_EQ(grid.Writes(), 3 * 3);
    EXPECT_EQ(grid.TopRow(), 8);
    EXPECT_EQ(grid.Cell(1, 32), "new2");
    EXPECT_EQ(grid.Cell(0, 31), "N:654321");

    // Nothing new: nothing written, nothing moved.
    grid.ResetWrites();
    ASSERT_TRUE(view.Draw(mess, true, kMe));
    EXPECT_EQ(grid.Writes(), 0);
    EXPECT_EQ(grid.TopRow(), 8);
}

// The user sent B; the next fetch brings C from the specialist, sent before B reached the
// server, then B with its server time: C takes B's row and B goes below it, once.
TEST_F(DialogViewTest, TheTrailingOwnRowsAreReplacedByWhatTheFetchBrought) {
    std::vector<TMess> mess = {Header("01.06.2026"), Row(kOther, "A", "01.06.2026 10:00:00"),
                               Row(kMe, "B", "01.06.2026 10:05:00")};
    ASSERT_TRUE(view.Draw(mess, false, kMe));
    mess = {Header("01.06.2026"), Row(kOther, "A", "01.06.2026 10:00:00"),
            Row(kOther, "C", "01.06.2026 10:04:00"), Row(kMe, "B", "01.06.2026 10:05:30")};
    ASSERT_TRUE(view.Draw(mess, true, kMe));
    EXPECT_EQ(Column(1), (std::vector<QString>{"01.06.2026", "A", "C", "B"}));
    EXPECT_EQ(Column(0), (std::vector<QString>{"", "N:654321", "N:654321", "Я"}));
    EXPECT_EQ(Column(2), (std::vector<QString>{"", "10:00:00", "10:04:00", "10:05:30"}));
}

// Same service, fewer rows than on screen (a conversation emptied and fetched anew): every
// row's sender follows its own text, not the row that stood there before.
TEST_F(DialogViewTest, AShorterConversationIsWrittenWholeWithItsSenders) {
    std::vector<TMess> mess = {Header("01.06.2026"), Row(kOther, "A", "01.06.2026 10:00:00"),
                               Row(kMe, "B", "01.06.2026 10:01:00"),
                               Row(kMe, "C", "01.06.2026 10:02:00")};
    ASSERT_TRUE(view.Draw(mess, false, kMe));
    mess = {Header("01.06.2026"), Row(kMe, "B", "01.06.2026 10:01:00"),
            Row(kOther, "D", "01.06.2026 10:03:00")};
    ASSERT_TRUE(view.Draw(mess, true, kMe));
    EXPECT_EQ(Column(1), (std::vector<QString>{"01.06.2026", "B", "D"}));
    EXPECT_EQ(Column(0), (std::vector<QString>{"", "Я", "N:654321"}));
    EXPECT_EQ(Column(2), (std::vector<QString>{"", "10:01:00", "10:03:00"}));
}

TEST_F(DialogViewTest, SenderColoursFollowUnreadOwnAndOther) {
    std::vector<TMess> mess = {Header("01.06.2026"), Row(kOther, "a", "01.06.2026 10:00:00"),
                               Row(kMe, "b", "01.06.2026 10:01:00"),
                               Row(kOther, "c", "01.06.2026 10:02:00", true),
                               Row(kOther, "d", "01.06.2026 10:03:00", true)};
    ASSERT_TRUE(view.Draw(mess, false, kMe));
    struct {
        int row;
        QColor colour;
    } rows[] = {
        {1, kOtherNameColor}, {2, kOwnNameColor}, {3, kUnreadNameColor}, {4, kUnreadNameColor}};
    for (auto& r : rows)
        EXPECT_EQ(grid.NameColor(r.row), r.colour) << "row " << r.row;

    // Read since: the next redraw, with nothing new, shows them as read.
    mess[3].UnRead = mess[4].UnRead = false;
    ASSERT_TRUE(view.Draw(mess, true, kMe));
    EXPECT_EQ(grid.NameColor(3), kOtherNameColor);
    EXPECT_EQ(grid.NameColor(4), kOtherNameColor);
    EXPECT_EQ(grid.NameColor(2), kOwnNameColor);
}

TEST(TimeOfDayTest, CutsOneOrTwoDigitHours) {
    struct {
        std::string mtime;
        QString shown;
    } cases[] = {{"05.03.2012 9:07:03", "9:07:03"},
                 {"05.03.2012 19:07:03", "19:07:03"},
                 {"05.03.2012 09:07:03", "09:07:03"},
                 {"", ""},
                 {"05.03.2012", ""}};
    for (auto& c : cases)
        EXPECT_EQ(TimeOfDay(c.mtime), c.shown) << c.mtime;
}

// A message's local time as the rows keep it: the hour without a leading zero.
TEST(TimeOfDayTest, MessageTimesShowTheHourWithoutALeadingZero) {
    struct {
        platform::DateTimeParts at;
        std::string mtime;
        QString shown;
    } cases[] = {{{2012, 3, 5, 9, 7, 3, 0}, "05.03.2012 9:07:03", "9:07:03"},
                 {{2012, 3, 5, 19, 7, 3, 0}, "05.03.2012 19:07:03", "19:07:03"},
                 {{2012, 3, 5, 0, 0, 1, 0}, "05.03.2012 0:00:01", "0:00:01"}};
    for (auto& c : cases) {
        const std::string mtime = LocalDateTimeText(platform::EncodeDateTime(c.at));
        EXPECT_EQ(mtime, c.mtime);
        EXPECT_EQ(TimeOfDay(mtime), c.shown);
    }
}

} // namespace

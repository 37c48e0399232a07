/*
 * Checks that a plain Qt label can be shown and then reports itself visible.
 */
#include <QLabel>
#include <gtest/gtest.h>

TEST(WindowsSmoke, AWidgetShowsOffscreen) {
    QLabel label("Сообщение");
    label.show();
    EXPECT_TRUE(label.isVisible());
}

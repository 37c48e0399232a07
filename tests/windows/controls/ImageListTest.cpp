/*
 * Numbered PNG files are loaded only from 0 upward until the first missing number, and Get returns
 * a null pixmap outside that range.
 */
#include "ControlsTestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(ImageList, LoadsPicturesUpToTheFirstMissingIndex) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Number 2 is left out.
    for (int i : {0, 1, 3})
        ASSERT_TRUE(TestPicture(i, {8, 6}).save(dir.filePath(QString::number(i) + ".png")));
    const TImageList list = TImageList::FromResource(dir.path());
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Get(1).toImage(), TestPicture(1, {8, 6}).toImage());
    EXPECT_TRUE(list.Get(2).isNull());
    EXPECT_TRUE(list.Get(-1).isNull());
}

} // namespace

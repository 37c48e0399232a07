// The program's skin: one style sheet whose sections a widget joins through its "skin"
// property, and the fonts the windows ask for by name and size.
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

class QApplication;
class QWidget;

// Makes the skin's style sheet the application's and its font the default. False when the
// sheet cannot be read (the program then keeps the platform's look).
bool ApplySkin(QApplication& app);

// Puts `w` into skin section `section` and applies the sheet to it again at once. Sections are
// kept in upper case, as the skin names them, so "smsform" and "SMSFORM" are one section.
void SetSkinSection(QWidget* w, const QString& section);

// The section `w` is in (upper case), empty when none.
QString SkinSection(const QWidget* w);

// The windows are laid out for Verdana; where it is not installed, DejaVu Sans stands in at
// the same pixel sizes. `installed` is the list of installed families.
QString SkinFontFamily(const QStringList& installed);
QString SkinFontFamily();

// The skin's font at a height in pixels, as most windows give their sizes.
QFont SkinFont(int pixelSize, bool bold = false);

// Sizes given in points mean points of a 96-dpi screen, rounded to whole pixels as the layouts
// round them: 13 points are 17 pixels, 8 points 11.
int PointsToPixels(int points);
QFont SkinFontPt(int points, bool bold = false);

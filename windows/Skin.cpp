/*
 * Applies the skin: the default font and the style sheet go to the application, and each widget
 * joins a section through a dynamic property the sheet matches on. Fonts fall back from Verdana to
 * DejaVu Sans, and point sizes are converted at 96 dpi.
 */
#include "Skin.h"

#include "Resources.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QStyle>
#include <QWidget>

namespace {

const char kSkinProperty[] = "skin";
const QString kVerdana = QStringLiteral("Verdana");
const QString kDejaVuSans = QStringLiteral("DejaVu Sans");

// The default font of the windows: the message window's Verdana 11 pixels.
constexpr int kDefaultPixelSize = 11;

} // namespace

bool ApplySkin(QApplication& app) {
    // The font is set before the sheet is read, so it holds even when the sheet is missing.
    app.setFont(SkinFont(kDefaultPixelSize));
    QFile sheet(QString::fromLatin1(resources::kSkinPath));
    if (!sheet.open(QIODevice::ReadOnly)) return false;
    app.setStyleSheet(QString::fromUtf8(sheet.readAll()));
    return true;
}

void SetSkinSection(QWidget* w, const QString& section) {
    if (w == nullptr) return;
    const QString name = section.toUpper();
    // Setting the section a widget already has returns early and spares a repolish.
    if (w->property(kSkinProperty).toString() == name) return;
    w->setProperty(kSkinProperty, name);
    // A style sheet reads dynamic properties only when it polishes a widget.
    w->style()->unpolish(w);
    w->style()->polish(w);
    w->update();
}

QString SkinSection(const QWidget* w) {
    return w == nullptr ? QString() : w->property(kSkinProperty).toString();
}

QString SkinFontFamily(const QStringList& installed) {
    return installed.contains(kVerdana, Qt::CaseInsensitive) ? kVerdana : kDejaVuSans;
}

QString SkinFontFamily() {
    return SkinFontFamily(QFontDatabase::families());
}

QFont SkinFont(int pixelSize, bool bold) {
    QFont f(SkinFontFamily());
    f.setPixelSize(pixelSize > 0 ? pixelSize : kDefaultPixelSize);
    f.setBold(bold);
    return f;
}

int PointsToPixels(int points) {
    // Rounded to the nearest pixel, halves away from zero.
    const int scaled = points * 96;
    // Adding 36, half of 72, makes the division round: 10 points give 960, plus 36 is 996, and 996
    // divided by 72 is 13.
    return scaled >= 0 ? (scaled + 36) / 72 : -((-scaled + 36) / 72);
}

QFont SkinFontPt(int points, bool bold) {
    return SkinFont(PointsToPixels(points), bold);
}

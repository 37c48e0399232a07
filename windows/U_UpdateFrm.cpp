#include "U_UpdateFrm.h"

#include "service/Params.h"
#include "service/SendRequest.h"
#include "windows/Resources.h"
#include "windows/Skin.h"

#include <QGuiApplication>
#include <QImageReader>
#include <QScreen>
#include <filesystem>

TUpdateFrm* UpdateFrm = nullptr;

TUpdateFrm::TUpdateFrm(QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool) {
    setObjectName(QStringLiteral("UpdateFrm"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setStyleSheet(QStringLiteral("#UpdateFrm { background: white; }"));
    SetSkinSection(this, QStringLiteral("FORM"));
    Image1 = new QLabel(this);
    Image1->setPixmap(resources::LoadPicture(resources::UpdateFrmImage1));
    Image1->hide();
    Image2 = new QLabel(this);
    Image2->setPixmap(resources::LoadPicture(resources::UpdateFrmImage2));
}

void TUpdateFrm::FormShow() {
    QLabel* shown = Image2;
    if (isUpdate) {
        Image1->show();
        Image2->hide();
        shown = Image1;
    } else if (isSplash) {
        GetLogo(AgentID.get());
        QPixmap logo;
        // The logo comes from the server: read only as a picture, and only a sane size.
        QImageReader reader(QStringLiteral("logo.jpg"));
        if (std::filesystem::exists("logo.jpg") && reader.size().isValid() &&
            reader.size().width() <= 4096 && reader.size().height() <= 4096)
            logo = QPixmap::fromImageReader(&reader);
        Image2->setPixmap(logo.isNull() ? resources::LoadPicture(resources::UpdateFrmImage3)
                                        : logo);
    }
    shown->adjustSize();
    shown->move(0, 0);
    resize(shown->size());
    if (QScreen* s = QGuiApplication::primaryScreen())
        move(s->geometry().center() - QPoint(width() / 2, height() / 2));
}

#pragma once
// What the support tests share: the user in front of the message box, and a pixmap compare.
#include "windows/U_Sms.h"

#include <QEvent>
#include <QImage>
#include <QPixmap>
#include <QStringList>
#include <QTimer>

#include "ui_U_Sms.h"

namespace support {

// Notes each text of the program's message box as it opens and closes it with OK (posted, so
// it happens inside the loop that waits for the box).
class BoxUser : public QObject {
  public:
    explicit BoxUser(TSmsFrm* frm) : fFrm(frm) { frm->installEventFilter(this); }
    ~BoxUser() override { fFrm->removeEventFilter(this); }
    QStringList seen;

  protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (o == fFrm && e->type() == QEvent::Show) {
            seen << fFrm->Text();
            QTimer::singleShot(0, fFrm, [f = fFrm] {
                if (f->isVisible()) f->ui->OkBtn->click();
            });
        }
        return false;
    }

  private:
    TSmsFrm* fFrm;
};

inline bool SamePicture(const QPixmap& a, const QPixmap& b) {
    return !a.isNull() && !b.isNull() && a.toImage() == b.toImage();
}

} // namespace support

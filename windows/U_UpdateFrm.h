#pragma once
// The picture window of the update and of the splash after a login. In splash mode it fetches
// the partner's logo (logo.jpg in the working directory) and shows it, or the built-in splash
// picture when the logo cannot be read.
#include <QLabel>
#include <QWidget>

class TUpdateFrm : public QWidget {
    Q_OBJECT
  public:
    explicit TUpdateFrm(QWidget* parent = nullptr);

    bool isUpdate = false;
    bool isSplash = false;
    // Chooses the picture (the splash fetches the logo first); the window takes its size and
    // is centred on the primary screen.
    void FormShow();

    QLabel* Image1 = nullptr; // update banner
    QLabel* Image2 = nullptr; // splash picture
};

// The window while a download runs or the splash is shown.
extern TUpdateFrm* UpdateFrm;

#pragma once
// The notice of a connected specialist at the bottom right of the work area: who is
// connected, and "Отключить", which asks the remote-control server to cut the connection.
#include <QWidget>

class QLabel;
class QPushButton;

class TLMConnectionFrm : public QWidget {
    Q_OBJECT
  public:
    explicit TLMConnectionFrm(QWidget* parent = nullptr);

    // "Отключить": the window closes once the server has taken the request; otherwise it
    // stays, without a message.
    void sButton1Click();

    QPushButton* sButton1 = nullptr;
    QLabel* sLabel1 = nullptr;
    QLabel* FIOLb = nullptr;
    QLabel* OrganizationLB = nullptr;

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};

extern TLMConnectionFrm* LMConnectionFrm;

#pragma once
// The notice of a connected specialist at the bottom right of the work area: who is
// connected, and "Отключить", which asks the remote-control server to cut the connection.
#include <QWidget>
#include <thread>

class QLabel;
class QPushButton;

class TLMConnectionFrm : public QWidget {
    Q_OBJECT
  public:
    explicit TLMConnectionFrm(QWidget* parent = nullptr);
    // Waits for an exchange under way (it ends within its limit).
    ~TLMConnectionFrm() override;

    // "Отключить": the exchange runs on a thread of its own, so the GUI goes on meanwhile;
    // the window closes once the server has taken the request, otherwise it stays, without a
    // message. A click while an exchange is under way does nothing. The answer closes only
    // the showing it was asked from: once the window was closed and shown again (a refresh,
    // then a new connection) it leaves the new showing alone.
    void sButton1Click();
    bool Disconnecting() const { return fBusy; }

    QPushButton* sButton1 = nullptr;
    QLabel* sLabel1 = nullptr;
    QLabel* FIOLb = nullptr;
    QLabel* OrganizationLB = nullptr;

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    bool fBusy = false;
    // Counts the showings the program made; an answer carries the one it was asked from.
    unsigned fShowing = 0;
    std::thread fDisconnect;
};

extern TLMConnectionFrm* LMConnectionFrm;

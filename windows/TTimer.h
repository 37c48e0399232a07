#pragma once
// The timer every window uses, with the semantics the windows were written against: it runs
// while it is enabled, has a non-zero interval and a handler; enabling a running timer leaves
// it running as it was, a new interval restarts it, disabling stops it. The handler runs on
// the GUI thread inside the dispatch guard.
#include <QObject>
#include <QTimer>
#include <functional>

class TTimer : public QObject {
    Q_OBJECT
  public:
    explicit TTimer(QObject* owner = nullptr);

    bool Enabled() const { return fEnabled; }
    void SetEnabled(bool value);
    int Interval() const { return fInterval; }
    void SetInterval(int ms);
    const std::function<void()>& OnTimer() const { return fOnTimer; }
    void SetOnTimer(std::function<void()> handler);

    // Whether it is counting now, and the milliseconds left until it fires (-1 when not).
    bool Running() const { return fTimer.isActive(); }
    int RemainingTime() const { return fTimer.remainingTime(); }

  private:
    void UpdateTimer();
    QTimer fTimer;
    bool fEnabled = true;
    int fInterval = 1000;
    std::function<void()> fOnTimer;
};

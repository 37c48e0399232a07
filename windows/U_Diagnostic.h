#pragma once
// The connection diagnostics window: a read-only log of the diagnostics script, which starts
// about a second after the window is made and runs on a worker. Closing the window stops the
// worker first, so nothing is ever written into a window that is gone.
#include "support/Diagnostic.h"

#include <QDialog>
#include <memory>

class QLabel;
class QPlainTextEdit;
class QTimer;

class TDiagnosticFrm : public QDialog {
    Q_OBJECT
  public:
    explicit TDiagnosticFrm(TDiagnosticTargets targets, QWidget* parent = nullptr);
    ~TDiagnosticFrm() override;

    // Starts the script (the timer does it once by itself).
    void Timer1Timer();
    // One piece of output at the end of the log, which then shows its end.
    void Log(const QString& piece);
    bool Finished() const { return fDiagnostic && fDiagnostic->Finished(); }

    QLabel* Label1 = nullptr;
    QPlainTextEdit* memShowLog = nullptr;
    QTimer* Timer1 = nullptr;

  public slots:
    void done(int r) override;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void StopScript();
    TDiagnosticTargets fTargets;
    std::unique_ptr<TDiagnostic> fDiagnostic;
};

// Opens the window modally on the settings' targets and returns when the user has closed it.
void ShowDiagnosticWindow(QWidget* parent = nullptr);

/*
 * Runs a connection diagnostic in a modal dialog and appends each piece of its trace to a
 * read-only, fixed-pitch text box. A single-shot timer starts the diagnostic one second after
 * construction, once the dialog's event loop runs. The dialog's close, its done and its destructor
 * all stop the diagnostic. ShowDiagnosticWindow loads the targets from the settings when there are
 * any and runs the dialog modally.
 */
#include "U_Diagnostic.h"

#include "service/Params.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

TDiagnosticFrm::TDiagnosticFrm(TDiagnosticTargets targets, QWidget* parent)
    : QDialog(parent), fTargets(std::move(targets)) {
    setObjectName(QStringLiteral("DiagnosticFrm"));
    setWindowTitle(QStringLiteral("Диагностика подключения"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    Label1 = new QLabel(QStringLiteral("Лог диагностики подключения:"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    memShowLog = new QPlainTextEdit(this);
    memShowLog->setObjectName(QStringLiteral("memShowLog"));
    memShowLog->setReadOnly(true);
    memShowLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    memShowLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memShowLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The trace's columns line up only in a fixed-pitch font.
    memShowLog->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(Label1);
    layout->addWidget(memShowLog, 1);
    setFixedSize(665, 430);
    Timer1 = new QTimer(this);
    Timer1->setSingleShot(true);
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
    Timer1->start();
}

TDiagnosticFrm::~TDiagnosticFrm() {
    StopScript();
}

void TDiagnosticFrm::Timer1Timer() {
    Timer1->stop();
    // A diagnostic that already exists is never started a second time.
    if (fDiagnostic) return;
    fDiagnostic = std::make_unique<TDiagnostic>(
        fTargets, [this](const std::string& piece) { Log(QString::fromStdString(piece)); });
    fDiagnostic->Start();
}

void TDiagnosticFrm::Log(const QString& piece) {
    // The cursor is a copy moved to the end, so each piece follows the last one wherever the user
    // has clicked.
    QTextCursor end = memShowLog->textCursor();
    end.movePosition(QTextCursor::End);
    end.insertText(piece);
    // The view follows the newest line.
    memShowLog->verticalScrollBar()->setValue(memShowLog->verticalScrollBar()->maximum());
}

// Called from done, closeEvent and the destructor, so it may run more than once for one dialog.
void TDiagnosticFrm::StopScript() {
    Timer1->stop();
    if (fDiagnostic) fDiagnostic->Stop();
}

void TDiagnosticFrm::done(int r) {
    StopScript();
    QDialog::done(r);
}

void TDiagnosticFrm::closeEvent(QCloseEvent* event) {
    StopScript();
    QDialog::closeEvent(event);
}

void ShowDiagnosticWindow(QWidget* parent) {
    TDiagnosticTargets targets;
    // Without a settings file the targets stay default-constructed.
    if (SettingsIni) targets = LoadDiagnosticTargets(*SettingsIni);
    TDiagnosticFrm frm(std::move(targets), parent);
    frm.exec();
}

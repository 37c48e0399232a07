/*
 * Converts between the protocol's Windows-1251 text and window text, and passes the service
 * client's calls on to the message window, a message box or the hooks the windows fill.
 */
#include "windows/QtClientUi.h"

#include "platform/CodePage.h"
#include "platform/MainThread.h"
#include "windows/Dispatch.h"
#include "windows/U_Sms.h"

#include <QThread>

QString FromCp1251(const std::string& text) {
    return QString::fromStdString(platform::Cp1251ToUtf8(text));
}

std::string ToCp1251(const QString& text) {
    return platform::Utf8ToCp1251(text.toStdString());
}

void TQtClientUi::ShowOk(const std::string& text) {
    ShowOk(text, {});
}

void TQtClientUi::ShowOk(const std::string& text, std::stop_token stop) {
    // With no message window made yet, the text is dropped.
    if (SmsFrm) SmsFrm->ShowOk(FromCp1251(text), stop);
}

void TQtClientUi::ShowMessage(const std::string& text) {
    QString shown = FromCp1251(text);
    auto box = [shown] { StandardBox(QMessageBox::Information, shown); };
    auto* app = QCoreApplication::instance();
    // With no application object, or off its thread, the box goes through the GUI-thread hand-off
    // and the calling worker waits there.
    if (app && QThread::currentThread() == app->thread())
        box();
    else
        platform::GetMainThread().send(box);
}

std::string TQtClientUi::EditorText() {
    return OnEditorText ? OnEditorText() : std::string();
}

void TQtClientUi::ClearEditor() {
    if (OnClearEditor) OnClearEditor();
}

void TQtClientUi::UnseenMessages() {
    if (OnUnseenMessages) OnUnseenMessages();
}

void TQtClientUi::CallerInfo(bool found) {
    if (OnCallerInfo) OnCallerInfo(found);
}

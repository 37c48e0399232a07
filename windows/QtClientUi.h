#pragma once
// What the service client reaches of the windows. The message boxes are here from the start;
// the editor, the unseen-messages notice and the caller-name hand-over belong to windows that
// come later, which fill the hooks below when they are made. An empty hook does nothing
// (EditorText then reads as empty). The service client calls them on the GUI thread, except
// the message box, which a worker waits for on its own thread.
#include "service/ClientUi.h"

#include <QString>
#include <functional>

class TQtClientUi : public TClientUi {
  public:
    void ShowOk(const std::string& text) override;
    void ShowOk(const std::string& text, std::stop_token stop) override;
    void ShowMessage(const std::string& text) override;
    std::string EditorText() override;
    void ClearEditor() override;
    void UnseenMessages() override;
    void CallerInfo(bool found) override;
    THttpClient& MainHttpClient() override { return fHttp; }

    // The editor of the conversation shown, as Windows-1251 text (the main window).
    std::function<std::string()> OnEditorText;
    std::function<void()> OnClearEditor;
    // Flash the minimised main window, make the floating window blink.
    std::function<void()> OnUnseenMessages;
    // The caller's profile is in CallerProfile (found) or the lookup failed.
    std::function<void(bool found)> OnCallerInfo;

  private:
    TCurlHttpClient fHttp;
};

// Protocol text (Windows-1251) as window text, and back.
QString FromCp1251(const std::string& text);
std::string ToCp1251(const QString& text);

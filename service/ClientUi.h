#pragma once
// What the service client needs of the windows: the program's message box, the standard
// information box, the message editor, the unseen-messages notice, the caller-name hand-over
// and the main window's HTTP client. The windows install their own implementation at start;
// until then (and in tests) a recording default stands in, so that every call can be seen.
#include "service/Transport.h"

#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

class TClientUi {
  public:
    virtual ~TClientUi() = default;
    // The program's own message box; returns when the user has closed it. Text in the
    // Windows-1251 code page, like every protocol text.
    virtual void ShowOk(const std::string& text) = 0;
    // The same from any thread: a worker waits on its own thread, and its stop withdraws a
    // box that has not shown yet.
    virtual void ShowOk(const std::string& text, std::stop_token) { ShowOk(text); }
    // The standard information box (connection errors, a message the server refused).
    virtual void ShowMessage(const std::string& text) = 0;
    // The message editor of the conversation that is shown.
    virtual std::string EditorText() = 0;
    virtual void ClearEditor() = 0;
    // Some service holds messages the user has not looked at: clear the floating window's
    // action flag, flash the minimised main window, start the floating window's blinking.
    virtual void UnseenMessages() = 0;
    // The caller-name lookup has filled CallerProfile (found) or failed (not found).
    virtual void CallerInfo(bool found) = 0;
    // The main window's HTTP client, through which the call record goes out.
    virtual THttpClient& MainHttpClient() = 0;
};

// Every call the service client made, in order, as "ShowOk:<text>", "ShowMessage:<text>",
// "ClearEditor", "UnseenMessages", "CallerInfo:0|1" (texts in Windows-1251).
class TRecordingUi : public TClientUi {
  public:
    using TClientUi::ShowOk;
    void ShowOk(const std::string& text) override { add("ShowOk:" + text); }
    void ShowMessage(const std::string& text) override { add("ShowMessage:" + text); }
    std::string EditorText() override;
    void ClearEditor() override;
    void UnseenMessages() override { add("UnseenMessages"); }
    void CallerInfo(bool found) override { add(found ? "CallerInfo:1" : "CallerInfo:0"); }
    THttpClient& MainHttpClient() override { return fHttp; }

    void SetEditorText(const std::string& text);
    std::vector<std::string> Events() const;
    void ClearEvents();

  private:
    void add(std::string event);
    mutable std::mutex fLock;
    std::vector<std::string> fEvents;
    std::string fEditor;
    TCurlHttpClient fHttp;
};

// nullptr puts the recording default back.
void SetClientUi(TClientUi* ui);
TClientUi& GetClientUi();
TRecordingUi& DefaultClientUi();

// Runs task on the GUI thread and waits for it; inline when this is the GUI thread or when no
// hand-off is installed yet (console tools, tests without a loop). False when the hand-off
// refused it (shutdown, or `stop` requested).
bool RunOnGuiThread(const std::function<void()>& task, std::stop_token stop = {});

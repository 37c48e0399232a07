#pragma once
// The one guard every entry from the event loop passes through: hand-off tasks, slots, event
// handlers and timers. The silent abort is dropped without a word; any other exception is
// shown in the standard error box, and the event loop goes on.
#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <functional>
#include <string>

// The program's application object: its notify() is the guard around every event handler,
// and so around every slot that an event, a timer or a queued call reaches.
class TApplication : public QApplication {
    Q_OBJECT
  public:
    // Also routes every error that escapes a task or a thread body to the error box.
    TApplication(int& argc, char** argv);
    ~TApplication() override;
    bool notify(QObject* receiver, QEvent* event) override;
};

// Runs task inside the guard. Never throws.
void RunDispatch(const std::function<void()>& task) noexcept;

// The standard error box with the application's title. From a worker thread the box is
// handed to the GUI thread without waiting. Exception texts come as UTF-8 or, where they
// carry a protocol text, as Windows-1251; both show right.
void ShowErrorBox(const std::string& text);

// Where the error box goes instead of QMessageBox::critical (tests watch it without a
// modal loop). An empty hook puts the real box back.
using ErrorBoxHook = std::function<void(const QString& text)>;
void SetErrorBoxHook(ErrorBoxHook hook);

// A standard box with the application's title and an OK button; the text is plain text,
// never rich text. Returns when the user has closed it. GUI thread only.
void StandardBox(QMessageBox::Icon icon, const QString& text);

// Text of an exception or the system as window text: UTF-8 when it is valid UTF-8, else the
// Windows-1251 code page.
QString ErrorText(const std::string& text);

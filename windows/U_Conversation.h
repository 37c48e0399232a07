#pragma once
// The conversation of the selected service in the main window: the grid that shows it, the
// editor and the send button that write to it, the message worker that fetches what is new,
// the sender names looked up for it, and the partner's mail link of the support card.
#include "service/Chat.h"
#include "service/MessageWorker.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class QTextEdit;
class TCLStringGrid;
class TExImageBase;

inline const QString kNoMessagesText = QStringLiteral("Нет сообщений по сервису");
inline const QString kEditorPlaceholder = QStringLiteral("Введите текст сообщения");
inline const char kZeroParentID[] = "00000000-0000-0000-0000-000000000000";

// Colours of the sender column: an unread row, the user's own row, anybody else's.
inline const QColor kUnreadNameColor{0xFC, 0x9D, 0x00};
inline const QColor kOwnNameColor{0x5A, 0x69, 0x71};
inline const QColor kOtherNameColor{0x14, 0x7D, 0xAD};

// The time of day of a row's local date-time text: one-digit hours keep their one digit.
QString TimeOfDay(const std::string& mtime);
// A row's text as the grid shows it (line ends without their carriage returns).
QString ShownText(const std::string& text);
// The editor's text as the server takes it: Windows-1251 with CR LF line ends.
std::string EditorWireText(const QString& text);

// What the redraw needs of a grid: three columns of text (sender, text, time), the sender's
// colour per row, and scrolling by whole rows.
class TDialogGrid {
  public:
    virtual ~TDialogGrid() = default;
    virtual int RowCount() const = 0;
    virtual void SetRowCount(int rows) = 0;
    virtual QString Cell(int col, int row) const = 0;
    virtual void SetCell(int col, int row, const QString& text) = 0;
    virtual void ClearCells() = 0;
    virtual void SetNameColor(int row, const QColor& color) = 0;
    // Rows from..to-1 were written: their heights follow their texts.
    virtual void RowsWritten(int from, int to) = 0;
    virtual int TopRow() const = 0;
    // Clamped to the last row that can still be the top one.
    virtual void SetTopRow(int row) = 0;
};

// The grid as plain data with a fixed number of rows in view.
class TGridModel : public TDialogGrid {
  public:
    explicit TGridModel(int visibleRows = 10) : fVisible(visibleRows) {}
    int RowCount() const override { return static_cast<int>(fRows.size()); }
    void SetRowCount(int rows) override;
    QString Cell(int col, int row) const override;
    void SetCell(int col, int row, const QString& text) override;
    void ClearCells() override;
    void SetNameColor(int row, const QColor& color) override;
    void RowsWritten(int, int) override {}
    int TopRow() const override { return fTop; }
    void SetTopRow(int row) override;

    QColor NameColor(int row) const;
    // Cells written since the last ResetWrites.
    int Writes() const { return fWrites; }
    void ResetWrites() { fWrites = 0; }

  private:
    struct Row {
        QString cells[3];
        QColor name;
    };
    std::vector<Row> fRows{1};
    int fVisible;
    int fTop = 0;
    int fWrites = 0;
};

// The real grid.
class TStringGridDialog : public TDialogGrid {
  public:
    explicit TStringGridDialog(TCLStringGrid* grid) : fGrid(grid) {}
    int RowCount() const override;
    void SetRowCount(int rows) override;
    QString Cell(int col, int row) const override;
    void SetCell(int col, int row, const QString& text) override;
    void ClearCells() override;
    void SetNameColor(int row, const QColor& color) override;
    void RowsWritten(int from, int to) override;
    int TopRow() const override;
    void SetTopRow(int row) override;

  private:
    TCLStringGrid* fGrid;
};

// The redraw of one service's conversation. Rows already on screen stay; only new rows and
// the trailing block of own rows and day headers (which a fetch may have replaced) are
// written, and the view moves down by the rows added.
class TDialogView {
  public:
    // The display name of a sender number (the own name for the user's number, nothing for a
    // day header's empty number).
    using TNameOf = std::function<QString(const std::string& number)>;
    TDialogView(TDialogGrid& grid, TNameOf nameOf) : fGrid(grid), fNameOf(std::move(nameOf)) {}

    // same: the grid shows this service as the last redraw left it. Returns whether rows were
    // drawn (false for the no-messages row).
    bool Draw(const std::vector<TMess>& mess, bool same, const std::string& agentID);
    // A sender's name came in: the sender column of that sender's rows is written again.
    void RefreshNames(const std::vector<TMess>& mess, const std::string& number);

  private:
    QString NameCell(const TMess& m) const;
    TDialogGrid& fGrid;
    TNameOf fNameOf;
    // Rows above this one were drawn in a colour that cannot change without being written
    // again: read marks are only ever cleared, and senders never change.
    int fLowestUnread = INT_MAX;
};

// Sender names: GETNAME once per number per login, on a thread of its own, so that drawing
// never waits for the network. A number is shown until its name comes in; a number the server
// does not know stays shown as the number.
class TNameLookups {
  public:
    TNameLookups() = default;
    TNameLookups(const TNameLookups&) = delete;
    TNameLookups& operator=(const TNameLookups&) = delete;
    ~TNameLookups() { Stop(); }

    // GUI thread. What to show for number now; asks the server for numbers not yet known.
    std::string NameOf(const std::string& number);
    // GUI thread. Ends the lookups; the numbers they had not answered are asked again later.
    void Stop();
    // GUI thread: a name came in.
    std::function<void(const std::string& number)> Arrived;

  private:
    void Run(std::stop_token stop);
    std::mutex fLock;
    std::condition_variable_any fWake;
    std::deque<std::pair<std::string, std::uint64_t>> fQueue;
    std::set<std::string> fPending; // GUI thread only
    std::jthread fThread;
};

// The user's own display name: surname, a blank, given name.
std::string OwnDisplayName();

// The partner's mail link: mailto with the address and the subject percent-encoded, so that
// nothing in the server's text can add fields or change the scheme.
QUrl PartnerMailUrl(const QString& email, const QString& loginID);

// The conversation grid's columns, cell styles and scrolling; the text column takes the width
// the sender and time columns leave (again after every resize).
void SetUpDialogGrid(TCLStringGrid* grid);
// The text column's width from the grid's; whether it changed.
bool SetDialogTextColumnWidth(TCLStringGrid* grid);
void FitDialogTextColumn(TCLStringGrid* grid);

class TConversation : public QObject {
    Q_OBJECT
  public:
    struct THooks {
        // The poll timer (MessTimer) off or on anew.
        std::function<void(bool on)> SetTimerEnabled;
        // Some service holds unseen messages after a fetch.
        std::function<void()> UnseenMessages;
        // A fetch has been merged and drawn.
        std::function<void()> Loaded;
        // A sender's name lookup has been answered (and drawn).
        std::function<void(const std::string& number)> NameArrived;
    };

    TConversation(TCLStringGrid* grid, QTextEdit* editor, TExImageBase* sendButton);
    ~TConversation() override;

    // Draws the conversation of CurrentService (ShowServiceDialog).
    void ShowServiceDialog();
    // The editor's focus gained and lost: the grey placeholder goes and comes back.
    void EnterREEnter();
    void EnterREExit();
    // Sends the editor's text to the selected service; blank text is never sent. The editor
    // is emptied only when the server took the message. Returns whether it did.
    bool MessBtnClick();
    // The poll timer's tick: a fetch, unless one runs.
    void MessTimerTimer();
    // A fetch now (after a login), ending one that runs; and the end of all fetching and
    // name lookups (log-out, hiding, exit).
    void StartMessagesThread();
    void StopMessagesThread();
    void PartnerMailLbClick();

    TMessageWorker& Worker() { return fWorker; }
    THooks Hooks;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void NameArrived(const std::string& number);

    TCLStringGrid* fGrid;
    QTextEdit* fEditor;
    TStringGridDialog fGridDialog;
    TNameLookups fNames;
    TDialogView fView;
    TMessageWorker fWorker;
    QTimer fRefit;
    std::mutex DialogLock;
    // SessionGeneration() of the conversation the grid shows.
    std::uint64_t fDrawnGeneration = 0;
};

#include "windows/U_Conversation.h"

#include "platform/MainThread.h"
#include "service/Params.h"
#include "service/SendRequest.h"
#include "telephony/UDP.h"
#include "windows/ImageButtons.h"
#include "windows/QtClientUi.h"
#include "windows/Skin.h"
#include "windows/UTCLStringGrid.h"

#include <QDesktopServices>
#include <QEvent>
#include <QKeyEvent>
#include <QTextEdit>
#include <algorithm>

namespace {

// Widths of the sender and time columns; the text column takes the rest.
constexpr int kNameWidth = 150;
constexpr int kTimeWidth = 80;

// More rows than any screen shows at once, and the pause after the last resize step before
// the rest of a long conversation wraps anew.
constexpr int kRowsInView = 150;
constexpr int kRefitDelayMs = 150;

// The grey of disabled and placeholder text.
const QColor kGrayText{0x6D, 0x6D, 0x6D};

TCellStyle CellStyle(int points, bool bold, const QColor& color, Qt::Alignment align, bool wrap,
                     bool sizesRow) {
    TCellStyle s;
    s.Font = SkinFontPt(points, bold);
    s.FontColor = color;
    s.Color = Qt::white;
    s.HorzAlign = align;
    s.WordWrap = wrap;
    s.SizesRow = sizesRow;
    s.IndentH = 10;
    s.IndentV = 10;
    return s;
}

} // namespace

QString TimeOfDay(const std::string& mtime) {
    // "dd.mm.yyyy h:nn:ss": the time starts at the 12th character and has one or two digits of
    // hours, as the first colon tells.
    if (mtime.size() < 12) return {};
    const std::size_t colon = mtime.find(':');
    const std::size_t length = colon == 12 ? 7 : 8;
    return FromCp1251(mtime.substr(11, length));
}

QString ShownText(const std::string& text) {
    QString shown = FromCp1251(text);
    shown.remove(QLatin1Char('\r'));
    return shown;
}

std::string EditorWireText(const QString& text) {
    QString wire = text;
    wire.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return ToCp1251(wire);
}

std::string OwnDisplayName() {
    const TUserProfile p = UserProfile.get();
    return p.Surname + " " + p.GivenName;
}

QUrl PartnerMailUrl(const QString& email, const QString& loginID) {
    // "@" is the one character of an address that mailto takes as it stands; everything
    // else that could end the address or start another field is encoded.
    const QByteArray encoded =
        "mailto:" + QUrl::toPercentEncoding(email.trimmed(), "@") +
        "?subject=" + QUrl::toPercentEncoding(QStringLiteral("Письмо от абонента ") + loginID);
    return QUrl::fromEncoded(encoded, QUrl::StrictMode);
}

// ---- The grid as plain data ----

void TGridModel::SetRowCount(int rows) {
    fRows.resize(static_cast<std::size_t>(std::max(rows, 0)));
    SetTopRow(fTop);
}

QString TGridModel::Cell(int col, int row) const {
    if (row < 0 || row >= RowCount() || col < 0 || col > 2) return {};
    return fRows[static_cast<std::size_t>(row)].cells[col];
}

void TGridModel::SetCell(int col, int row, const QString& text) {
    if (row < 0 || row >= RowCount() || col < 0 || col > 2) return;
    fRows[static_cast<std::size_t>(row)].cells[col] = text;
    ++fWrites;
}

void TGridModel::ClearCells() {
    for (Row& r : fRows)
        r = Row{};
}

void TGridModel::SetNameColor(int row, const QColor& color) {
    if (row >= 0 && row < RowCount()) fRows[static_cast<std::size_t>(row)].name = color;
}

QColor TGridModel::NameColor(int row) const {
    if (row < 0 || row >= RowCount()) return {};
    return fRows[static_cast<std::size_t>(row)].name;
}

void TGridModel::SetTopRow(int row) {
    fTop = std::clamp(row, 0, std::max(0, RowCount() - fVisible));
}

// ---- The real grid ----

int TStringGridDialog::RowCount() const {
    return fGrid->RowCount();
}

void TStringGridDialog::SetRowCount(int rows) {
    fGrid->SetRowCount(rows);
}

QString TStringGridDialog::Cell(int col, int row) const {
    return fGrid->Cells(col, row);
}

void TStringGridDialog::SetCell(int col, int row, const QString& text) {
    fGrid->SetCells(col, row, text);
}

void TStringGridDialog::ClearCells() {
    fGrid->ClearCells();
}

void TStringGridDialog::SetNameColor(int row, const QColor& color) {
    fGrid->SetCellFontColor(0, row, color);
}

void TStringGridDialog::RowsWritten(int from, int to) {
    fGrid->FitRowHeights(from, to);
}

int TStringGridDialog::TopRow() const {
    return fGrid->TopRow();
}

void TStringGridDialog::SetTopRow(int row) {
    fGrid->SetTopRow(row);
}

// ---- The redraw ----

QString TDialogView::NameCell(const TMess& m) const {
    // A day header has no sender: nothing to show and nobody to ask about.
    if (m.Name.empty()) return {};
    return fNameOf(m.Name);
}

bool TDialogView::Draw(const std::vector<TMess>& mess, bool same, const std::string& agentID) {
    const QString own = fNameOf(agentID);
    if (!same) {
        fGrid.ClearCells();
        fLowestUnread = INT_MAX;
    }
    const int rows = fGrid.RowCount();

    // The trailing block: the own rows and day headers at the end, which the fetch replaces
    // with the server's copies and whatever came in between.
    int block = -1;
    if (same && rows > 0 && fGrid.Cell(1, 0) != kNoMessagesText && fGrid.Cell(0, rows - 1) == own) {
        block = rows - 1;
        while (block > 0) {
            const QString above = fGrid.Cell(0, block - 1);
            if (above != own && !above.isEmpty()) break;
            --block;
        }
    }

    const int n = static_cast<int>(mess.size());
    if (n == 0) {
        fGrid.SetRowCount(1);
        // The whole row: a sender and a time left beside this text would belong to nothing.
        fGrid.SetCell(0, 0, {});
        fGrid.SetCell(2, 0, {});
        fGrid.SetCell(1, 0, kNoMessagesText);
        fGrid.SetNameColor(0, kOtherNameColor);
        fGrid.RowsWritten(0, 1);
        fLowestUnread = INT_MAX;
        return false;
    }

    // Rows before firstNew are on screen already; a one-row grid is always written anew.
    int firstNew = 0;
    if (same && n >= rows) firstNew = rows == 1 ? 0 : rows;
    fGrid.SetRowCount(n);
    const int start = block >= 0 ? std::min(block, firstNew) : firstNew;

    for (int r = start; r < n; ++r) {
        const TMess& m = mess[static_cast<std::size_t>(r)];
        if (r < firstNew) {
            const QString text = ShownText(m.Text);
            if (fGrid.Cell(1, r) != text) {
                fGrid.SetCell(2, r, TimeOfDay(m.MTime));
                fGrid.SetCell(1, r, text);
            }
        }
        fGrid.SetCell(0, r, m.Name == agentID ? own : NameCell(m));
    }
    for (int r = firstNew; r < n; ++r) {
        const TMess& m = mess[static_cast<std::size_t>(r)];
        fGrid.SetCell(2, r, TimeOfDay(m.MTime));
        fGrid.SetCell(1, r, ShownText(m.Text));
    }

    const int from = std::min(start, fLowestUnread);
    int lowest = INT_MAX;
    for (int r = std::max(from, 0); r < n; ++r) {
        const TMess& m = mess[static_cast<std::size_t>(r)];
        if (m.UnRead) lowest = std::min(lowest, r);
        fGrid.SetNameColor(r, m.UnRead            ? kUnreadNameColor
                              : m.Name == agentID ? kOwnNameColor
                                                  : kOtherNameColor);
    }
    fLowestUnread = lowest;

    fGrid.RowsWritten(start, n);
    fGrid.SetTopRow(fGrid.TopRow() + (n - firstNew));
    return true;
}

void TDialogView::RefreshNames(const std::vector<TMess>& mess, const std::string& number) {
    const int rows = std::min(fGrid.RowCount(), static_cast<int>(mess.size()));
    for (int r = 0; r < rows; ++r)
        if (mess[static_cast<std::size_t>(r)].Name == number) fGrid.SetCell(0, r, fNameOf(number));
}

// ---- Sender names ----

namespace {

// GETNAME in the background: an answer that is not a name leaves the number shown, and no box
// stands in the user's way for a name nobody asked for by hand.
bool LookUpName(const std::string& number, TUserProfile& profile, std::stop_token stop) {
    const TPosted posted = PostRequest(
        TScript::Agent, RequestText({"GETNAME:", kReqNL, number, kReqEnd}), true, true, stop);
    if (!posted.ok) return false;
    TGetNameReply reply = ParseGetNameReply(posted.reply);
    if (reply.kind != TReplyKind::Good) return false;
    profile = std::move(reply.profile);
    return true;
}

} // namespace

std::string TNameLookups::NameOf(const std::string& number) {
    if (number.empty()) return {};
    if (number == AgentID.get()) return OwnDisplayName();
    {
        std::lock_guard lock(AbonentsLock);
        for (const TAbonent& a : Abonents)
            if (a.Number == number) return a.Name;
        // Shown as the number until the name comes in, and for good when none does.
        Abonents.push_back(TAbonent{number, number});
    }
    fPending.insert(number);
    {
        std::lock_guard lock(fLock);
        fQueue.emplace_back(number, SessionGeneration());
    }
    if (!fThread.joinable()) fThread = std::jthread([this](std::stop_token stop) { Run(stop); });
    fWake.notify_one();
    return number;
}

void TNameLookups::Stop() {
    if (fThread.joinable()) {
        fThread.request_stop();
        fWake.notify_all();
        fThread.join();
        fThread = {};
    }
    {
        std::lock_guard lock(fLock);
        fQueue.clear();
    }
    if (fPending.empty()) return;
    // A number whose lookup was cut short has not been answered: it is asked again.
    std::lock_guard lock(AbonentsLock);
    std::erase_if(Abonents, [&](const TAbonent& a) { return fPending.count(a.Number) != 0; });
    fPending.clear();
}

void TNameLookups::Run(std::stop_token stop) {
    for (;;) {
        std::pair<std::string, std::uint64_t> next;
        {
            std::unique_lock lock(fLock);
            if (!fWake.wait(lock, stop, [&] { return !fQueue.empty(); })) return;
            next = std::move(fQueue.front());
            fQueue.pop_front();
        }
        TUserProfile profile;
        const bool found = LookUpName(next.first, profile, stop);
        if (stop.stop_requested()) return;
        const std::string name = found ? profile.Surname + " " + profile.GivenName : next.first;
        platform::GetMainThread().send(
            [&] {
                // A login since the question emptied the cache on purpose; the same number
                // may be waiting for its answer in the new session.
                if (next.second != SessionGeneration()) return;
                fPending.erase(next.first);
                {
                    std::lock_guard lock(AbonentsLock);
                    for (TAbonent& a : Abonents)
                        if (a.Number == next.first) a.Name = name;
                }
                if (Arrived) Arrived(next.first);
            },
            stop);
    }
}

// ---- The conversation ----

void SetUpDialogGrid(TCLStringGrid* grid) {
    grid->SetFixedCols(0);
    grid->SetFixedRows(0);
    grid->SetGridLineWidth(0);
    grid->SetDefaultRowHeight(20);
    grid->SetColCount(4);
    grid->SetColWidths(0, kNameWidth);
    grid->SetColWidths(2, kTimeWidth);
    grid->SetColWidths(3, -1);
    grid->SetColumnStyle(0, CellStyle(8, true, kOtherNameColor, Qt::AlignRight, true, false));
    grid->SetColumnStyle(1,
                         CellStyle(9, false, QColor(0x71, 0x71, 0x71), Qt::AlignLeft, true, true));
    grid->SetColumnStyle(
        2, CellStyle(8, false, QColor(0xA4, 0xB0, 0xB7), Qt::AlignHCenter, false, true));
    grid->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    grid->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid->setSelectionMode(QAbstractItemView::NoSelection);
    grid->setFocusPolicy(Qt::StrongFocus);
    grid->WheelScrollsRows = true;
    FitDialogTextColumn(grid);
}

bool SetDialogTextColumnWidth(TCLStringGrid* grid) {
    const int rest = std::max(grid->viewport()->width() - kNameWidth - kTimeWidth, 0);
    if (rest == grid->ColWidths(1)) return false;
    grid->SetColWidths(1, rest);
    return true;
}

void FitDialogTextColumn(TCLStringGrid* grid) {
    // The text wraps anew: every row's height may change.
    if (SetDialogTextColumnWidth(grid)) grid->FitRowHeights(0, grid->RowCount());
}

TConversation::TConversation(TCLStringGrid* grid, QTextEdit* editor, TExImageBase* sendButton)
    : fGrid(grid), fEditor(editor), fGridDialog(grid),
      fView(fGridDialog,
            [this](const std::string& number) { return FromCp1251(fNames.NameOf(number)); }) {
    SetUpDialogGrid(fGrid);
    fGrid->viewport()->installEventFilter(this);
    QPalette p = fEditor->palette();
    p.setColor(QPalette::PlaceholderText, kGrayText);
    fEditor->setPalette(p);
    fEditor->setAcceptRichText(false);
    fEditor->setPlaceholderText(kEditorPlaceholder);
    fEditor->installEventFilter(this);
    if (sendButton) sendButton->OnClick = [this] { MessBtnClick(); };

    fRefit.setSingleShot(true);
    fRefit.setInterval(kRefitDelayMs);
    connect(&fRefit, &QTimer::timeout, this, [this] {
        const int top = fGrid->TopRow();
        fGrid->FitRowHeights(0, fGrid->RowCount());
        fGrid->SetTopRow(top);
    });
    fNames.Arrived = [this](const std::string& number) { NameArrived(number); };
    fWorker.Hooks.SetTimerEnabled = [this](bool on) {
        if (Hooks.SetTimerEnabled) Hooks.SetTimerEnabled(on);
    };
    fWorker.Hooks.Loaded = [this](bool unseen) {
        ShowServiceDialog();
        if (unseen && Hooks.UnseenMessages) Hooks.UnseenMessages();
        if (Hooks.Loaded) Hooks.Loaded();
    };
}

TConversation::~TConversation() {
    StopMessagesThread();
}

void TConversation::ShowServiceDialog() {
    // Nothing in here opens a box or runs an event loop: name lookups are answered later.
    std::unique_lock lock(DialogLock, std::try_to_lock);
    if (!lock) return;
    const int current = CurrentService.load();
    const std::string agent = AgentID.get();
    bool drawn = false;
    std::uint64_t generation = 0;
    WithServices([&](const std::vector<service>& all) {
        if (current < 0 || current >= static_cast<int>(all.size())) return;
        // A login since the last redraw (a reconnect) emptied the conversations and fetched
        // them anew, maybe from another first row: nothing on screen belongs to them.
        generation = SessionGeneration();
        const bool same = PreviousService.load() == current && fDrawnGeneration == generation;
        drawn = fView.Draw(all[static_cast<std::size_t>(current)].mess, same, agent);
    });
    if (drawn) {
        PreviousService = current;
        fDrawnGeneration = generation;
    }
}

void TConversation::NameArrived(const std::string& number) {
    {
        std::unique_lock lock(DialogLock, std::try_to_lock);
        const int current = CurrentService.load();
        if (lock && PreviousService.load() == current)
            WithServices([&](const std::vector<service>& all) {
                if (current < 0 || current >= static_cast<int>(all.size())) return;
                fView.RefreshNames(all[static_cast<std::size_t>(current)].mess, number);
            });
    }
    if (Hooks.NameArrived) Hooks.NameArrived(number);
}

void TConversation::EnterREEnter() {
    if (!fEditor->hasFocus()) return;
    fEditor->setPlaceholderText(QString());
    if (fEditor->toPlainText() == kEditorPlaceholder) fEditor->clear();
}

void TConversation::EnterREExit() {
    if (fEditor->hasFocus()) return;
    if (fEditor->toPlainText().isEmpty()) fEditor->setPlaceholderText(kEditorPlaceholder);
}

bool TConversation::MessBtnClick() {
    const QString text = fEditor->toPlainText();
    if (text.trimmed().isEmpty() || text == kEditorPlaceholder) return false;
    const bool sent =
        SendChatText(CurrentService.load(), kZeroParentID, NewGUIDString(), EditorWireText(text));
    // A refused or lost message stays in the editor, to be sent again.
    if (sent) fEditor->clear();
    ShowServiceDialog();
    return sent;
}

void TConversation::MessTimerTimer() {
    fWorker.Start();
}

void TConversation::StartMessagesThread() {
    fWorker.Stop();
    fWorker.Start();
}

void TConversation::StopMessagesThread() {
    fWorker.Stop();
    fNames.Stop();
}

void TConversation::PartnerMailLbClick() {
    QDesktopServices::openUrl(
        PartnerMailUrl(FromCp1251(PartnerInfo.get().EMail), FromCp1251(LoginID.get())));
}

bool TConversation::eventFilter(QObject* watched, QEvent* event) {
    if (watched == fGrid->viewport() && event->type() == QEvent::Resize) {
        if (SetDialogTextColumnWidth(fGrid)) {
            // The rows in view wrap at once; a long conversation's other rows once the
            // window has stopped changing size, so that dragging its edge stays smooth.
            const int top = fGrid->TopRow();
            fGrid->FitRowHeights(top, top + kRowsInView);
            fRefit.start();
        }
        return false;
    }
    if (watched != fEditor) return false;
    switch (event->type()) {
    case QEvent::FocusIn:
        EnterREEnter();
        break;
    case QEvent::FocusOut:
        EnterREExit();
        break;
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) break;
        // Shift+Enter breaks the line; Enter with any other modifier sends.
        if (key->modifiers() & Qt::ShiftModifier) break;
        MessBtnClick();
        return true;
    }
    default:
        break;
    }
    return false;
}

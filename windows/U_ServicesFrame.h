#pragma once
// The services column of the main window: one skinned panel per subscribed service, in a frame
// that scrolls vertically only. A click on a panel selects its service.
//
// For the main window: the panels must always show Services as it stands. After EVERY
// successful USERAUTH (the first login, a reconnect, a login after a log-out) either create
// the list (ServicesGrid == nullptr) or call ServicesGrid->Rebuild(): both sort Services and
// build the panels again in one step. USERAUTH fills Services in the server's order, which
// may differ from the last one; a list left standing would show the old order.
//
// Panels know their service by its identity (IDSrvc and code), so a click or an icon never
// reaches another service, even between a USERAUTH and the Rebuild that follows it.
#include "platform/Clock.h"
#include "service/Chat.h"

#include <QColor>
#include <QPixmap>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QObject;
class QWidget;

// The status icons of a panel.
enum TypeIcon { PenIc = 0, PhoneIc = 1, ChatIc = 2 };

// The frame that holds the panels (ServicesFrame1 of the main window). Its holder widget's
// children are the panels, the i-th of them showing Services[i].
class TServicesFrame : public QScrollArea {
    Q_OBJECT
  public:
    explicit TServicesFrame(QWidget* parent = nullptr);

    // Widens every panel to the frame (less the vertical scroll bar while it shows) and lays
    // out their status icons again. Also runs on every resize of the frame.
    void FrameResize();

    // The widget whose children are the panels.
    QWidget* Holder() const { return fHolder; }

  protected:
    void resizeEvent(QResizeEvent* event) override;
    bool viewportEvent(QEvent* event) override;

  private:
    QWidget* fHolder = nullptr;
};

// What a selection does in other windows. The main window binds each hook at set-up; an
// unbound hook does nothing (a getter then reads as empty or as "no view").
struct TServicesGridHooks {
    // The support card's CallBtnView, shown again through SetCallBtnView for the new service.
    std::function<int()> CallBtnView;
    // TSupportFrame::SetCallBtnView.
    std::function<void(int)> SetCallBtnView;
    // The message editor EnterRE: its text, and its text replaced.
    std::function<QString()> EditorText;
    std::function<void(const QString&)> SetEditorText;
    // EnterRE's font colour := the main window's font colour (typed text, not the placeholder).
    std::function<void()> SetEditorTextColor;
    // TMainFrm::EnterREExit, the editor's focus-lost handler (puts the placeholder back).
    std::function<void()> EnterREExit;
    // ShowServiceDialog: draws the conversation of CurrentService.
    std::function<void()> ShowServiceDialog;
    // DialogRE scrolled to its last row.
    std::function<void()> DialogREScrollToEnd;
    // sCityRingButton and sMessButton back to section "SrvButton", their labels #386077.
    std::function<void()> ServiceColumnButtonsNormal;
    // DialogRE takes the keyboard focus.
    std::function<void()> DialogRESetFocus;
};

// What a panel shows about the validity of its service on a given date.
struct TValidity {
    bool visible = false; // text and picture shown
    QString text;
    int picture = -1; // index into ImageList4
};

class TServicesGrid {
  public:
    // Sorts Services and builds one panel per service on frm. FormColor is not used.
    TServicesGrid(TServicesFrame* frm, const QColor& FormColor);
    // Frees the panels, last first, and empties Services (ServicesCount stays as it was).
    virtual ~TServicesGrid();
    TServicesGrid(const TServicesGrid&) = delete;
    TServicesGrid& operator=(const TServicesGrid&) = delete;

    // Sorts Services again and rebuilds every panel; the selected service keeps its active
    // look and stays CurrentService wherever the sort puts it, and drafts keep their pen icon.
    void Rebuild();

    // Puts Services into the list's order on the server's date (GETDATE; the local date when
    // the server's date cannot be had). Only while logged in. Under ServicesLock.
    void SortingServices();
    // The order on date d: services running more than 365 more days first, then those already
    // started, then the rest, by the swaps that give this order.
    static void SortingServices(std::vector<service>& services, platform::TDateTime d);
    // The validity text and picture of a service on date d.
    static TValidity ValidityOf(const service& s, platform::TDateTime d);
    // The server's date, or the local date when GETDATE fails.
    static platform::TDateTime ServerDate();

    // Shows (Action true) or hides a status icon on the panel of Services[ServiceNumber] and
    // lays that panel's icons out again. Nothing for an index outside Services.
    void ShowIcon(int ServiceNumber, TypeIcon Icon, bool Action);

    // Selects a service: Sender is a control of a panel (selects the service that panel
    // shows) or anything whose "Tag" property holds an index into Services.
    void ButOnClick(QObject* Sender);
    // Selects Services[index]; nothing for an index outside Services.
    void ButOnClick(int index);
    void ButMouseEnter(QObject* Sender);
    void ButMouseLeave(QObject* Sender);

    // Lays out the visible status icons of one panel by its width.
    static void LayoutIcons(QWidget* panel);

    TServicesGridHooks Hooks;

    // The frame the panels are on, and the controls of the panel built last.
    TServicesFrame* fFrm = nullptr;
    QWidget* ServiceBtn = nullptr;
    QLabel* TimeIcon = nullptr;
    QLabel* ServiceName = nullptr;
    QLabel* TimeLbl = nullptr;
    QLabel* PenIcon = nullptr;
    QLabel* PhoneIcon = nullptr;
    QLabel* ChatIcon = nullptr;

    // The panels, in the order of Services when they were built.
    std::vector<QWidget*> Panels() const;

    // Gives a control (a panel's part, a service menu item) the service at index: its tag
    // and its identity.
    static void MarkService(QObject* control, int index, const service& s);
    // Index in Services of the service a control names: by its identity when it carries
    // one, wherever Services holds it now, else by its tag; nothing when the list no longer
    // holds it.
    static std::optional<int> ServiceIndexOf(const QObject* control);

  private:
    class TEvents;
    struct TIdentity {
        std::string IDSrvc;
        std::string code;
        bool operator==(const TIdentity&) const = default;
    };

    void Build();
    void FreePanels();
    void AddPanel(int i, const service& s, platform::TDateTime d, int top);
    void SelectIndex(int idx);
    QWidget* PanelOf(const TIdentity& id) const;
    // The panel that a control belongs to (itself when it is one).
    QWidget* PanelOf(const QObject* control) const;
    static std::optional<TIdentity> IdentityOf(const QObject* control);
    // Index in Services of the service with this identity.
    static std::optional<int> IndexOf(const TIdentity& id);

    // The service selected (CurrentService) by identity: indexes go stale when a login
    // reorders Services, the identity does not.
    std::optional<TIdentity> fCurrent;
    std::unique_ptr<TEvents> fEvents;
    // Guarded: the main window may free the frame, and with it the panels, first.
    std::vector<QPointer<QWidget>> fPanels;
};

// The services list of the main window; null while nobody is logged in.
extern TServicesGrid* ServicesGrid;

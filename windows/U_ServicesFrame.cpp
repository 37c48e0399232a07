/*
 * Implements the services column. TServicesFrame is a scroll area whose holder widget carries one
 * panel per entry of the global Services list, and TServicesGrid builds those panels from a copy
 * of the list, naming and tagging every control with its index and the service's identity. The
 * TEvents filter turns presses, releases and hovers on those controls into ButOnClick and the
 * hover handlers. Selection runs through SelectIndex, which updates CurrentService,
 * PreviousService and fCurrent, moves the editor's draft into UnSent and calls the main window's
 * hooks. Services is only touched under ServicesLock, and Rebuild frees, re-sorts and rebuilds the
 * panels in one step.
 */
#include "U_ServicesFrame.h"

#include "QtClientUi.h"
#include "Resources.h"
#include "Skin.h"
#include "U_MainGlobals.h"
#include "service/Params.h"
#include "service/SendRequest.h"

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>
#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

// The grid's destructor sets this back to null, but only while it still points at that grid.
TServicesGrid* ServicesGrid = nullptr;

namespace {

// Panel i sits at i * (kPanelHeight + kPanelGap), so the third panel (i = 2) starts at y 102.
// Icons and the validity text share row kIconTop, and kIconMargin is the space left at the right
// edge.
constexpr int kPanelHeight = 50;
constexpr int kPanelGap = 1;
constexpr int kIconTop = 26;
constexpr int kIconMargin = 5;

// Normal colours of the name and validity text. The active panel's labels turn white, and the
// frame colour shows through the one-pixel gaps between panels.
const QColor kNameColor(0x38, 0x60, 0x77);
const QColor kTimeColor(0x32, 0x6F, 0x91);
const QColor kActiveColor(Qt::white);
const QColor kFrameColor(0xCD, 0xD9, 0xDF);

// SelectIndex treats editor text equal to this placeholder as no draft at all.
const QString kPlaceholder = QStringLiteral("Введите текст сообщения");
// Skin section names. SkinSection results are compared with their upper-cased form.
const QString kSrvButton = QStringLiteral("SrvButton");
const QString kActiveSrvBut = QStringLiteral("ActiveSrvBut");
const QString kMouseonSrvBut = QStringLiteral("MouseonSrvBut");

// Property names written by MarkService: the tag holds the index at build time, and IDSrvc and
// code hold the identity as raw bytes.
const char kTag[] = "Tag";
const char kIDSrvc[] = "IDSrvc";
const char kCode[] = "code";

// Whole days between two date-times, whatever their order. Half a millisecond absorbs the
// rounding of dates that were computed rather than read.
int DaysBetween(platform::TDateTime a, platform::TDateTime b) {
    // Half a millisecond expressed in days, about 5.8e-9. A difference of 2.999999997 days (0.26
    // ms short of 3) becomes 3.0000000028, which floors to 3 instead of 2.
    constexpr double kHalfMs = 0.5 / 86400000.0;
    return static_cast<int>(std::floor(std::abs(a - b) + kHalfMs));
}

QString ShortDate(platform::TDateTime t) {
    return QString::fromStdString(FormatDateTimeStr("dd/mm/yyyy", t));
}

// Replaces the label's whole style sheet. A null label is ignored, so a missing child lookup is
// harmless.
void SetColor(QLabel* label, const QColor& color) {
    if (label == nullptr) return;
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
}

// Null gives -1. A missing or non-numeric Tag reads as 0, because QVariant::toInt returns 0 then.
int TagOf(const QObject* o) {
    return o == nullptr ? -1 : o->property(kTag).toInt();
}

// Looks up a direct child named prefix plus the panel's own tag, e.g. "ChatIcon4" on the panel
// tagged 4. AddPanel gives every control of a panel the same index suffix, so the lookup never
// leaves that panel.
template <class T> T* Child(QWidget* panel, const char* name) {
    if (panel == nullptr) return nullptr;
    return panel->findChild<T*>(QString::fromLatin1(name) + QString::number(TagOf(panel)),
                                Qt::FindDirectChildrenOnly);
}

// The sign is checked before the cast, so -1 cannot wrap into a huge unsigned index.
bool InRange(int i, const std::vector<service>& s) {
    return i >= 0 && static_cast<std::size_t>(i) < s.size();
}

} // namespace

// ---------------------------------------------------------------------------------------
// The frame
// ---------------------------------------------------------------------------------------

TServicesFrame::TServicesFrame(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    // FrameResize sizes the holder itself, to the viewport width less the bar. That is why the
    // horizontal bar stays off and the widget is not resizable.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidgetResizable(false);
    // setWidget hands ownership of the holder to the scroll area.
    fHolder = new QWidget;
    fHolder->setObjectName(QStringLiteral("ServicesFrameHolder"));
    fHolder->setAttribute(Qt::WA_StyledBackground);
    // By name only: a sheet for every widget here would cover the panels' skin.
    fHolder->setStyleSheet(
        QStringLiteral("#ServicesFrameHolder { background-color: %1; }").arg(kFrameColor.name()));
    setWidget(fHolder);
    // The viewport gets the same colour, so nothing else shows around the holder.
    viewport()->setObjectName(QStringLiteral("ServicesFrameViewport"));
    viewport()->setStyleSheet(
        QStringLiteral("#ServicesFrameViewport { background-color: %1; }").arg(kFrameColor.name()));
}

void TServicesFrame::FrameResize() {
    // Whether the bar shows in the frame, also while the main window itself is hidden.
    const QScrollBar* bar = verticalScrollBar();
    // For example, a frame 300 wide whose style reports a bar extent of 17 gives panels 283 wide.
    const int s = bar != nullptr && bar->isVisibleTo(this)
                      ? style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this)
                      : 0;
    const int w = std::max(0, width() - s);
    int bottom = 0;
    for (QObject* o : fHolder->children()) {
        auto* panel = qobject_cast<QWidget*>(o);
        if (panel == nullptr) continue;
        // Only children named "ServiceBtn" plus their own tag count as panels. Their labels are
        // grandchildren of the holder and never reach this loop.
        if (panel->objectName() != QStringLiteral("ServiceBtn") + QString::number(TagOf(panel)))
            continue;
        panel->resize(w, panel->height());
        TServicesGrid::LayoutIcons(panel);
        // bottom() is inclusive, hence the +1. With three panels the last spans 102..151, giving
        // 152. A list taller than the viewport makes the bar appear, and the resulting viewport
        // resize runs FrameResize again at the narrower width.
        bottom = std::max(bottom, panel->geometry().bottom() + 1);
    }
    fHolder->resize(w, std::max(bottom, viewport()->height()));
}

void TServicesFrame::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    FrameResize();
}

bool TServicesFrame::viewportEvent(QEvent* event) {
    // The bar comes and goes after the list has been laid out (the frame's size stays, its
    // viewport's changes): the panels follow it.
    if (event->type() == QEvent::Resize) FrameResize();
    return QScrollArea::viewportEvent(event);
}

// ---------------------------------------------------------------------------------------
// The grid's mouse handling
// ---------------------------------------------------------------------------------------

// Clicks on every control of a panel, hover on the panels. A click is a left press and a
// release over the same control.
class TServicesGrid::TEvents : public QObject {
  public:
    explicit TEvents(TServicesGrid* grid) : fGrid(grid) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            // A double click arrives as this event on the second press, so it is recorded too, and
            // its release selects again. Every press is consumed, so the panel widgets never
            // handle it themselves.
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->button() == Qt::LeftButton) fPressed = watched;
            return true;
        }
        case QEvent::MouseButtonRelease: {
            auto* e = static_cast<QMouseEvent*>(event);
            auto* w = qobject_cast<QWidget*>(watched);
            // Dragging off the control before releasing cancels the click. fPressed is cleared on
            // every left release, whether or not it was a click.
            const bool click = e->button() == Qt::LeftButton && fPressed == watched &&
                               w != nullptr && w->rect().contains(e->position().toPoint());
            if (e->button() == Qt::LeftButton) fPressed = nullptr;
            if (click) fGrid->ButOnClick(watched);
            return true;
        }
        // Only the panels have a hover look; moving onto a label stays inside the panel.
        case QEvent::Enter:
            // Enter and Leave on a label are not acted on, so hover never flickers while the mouse
            // crosses a panel's labels. Returning false lets the normal handling run.
            if (fGrid->PanelOf(watched) == watched) fGrid->ButMouseEnter(watched);
            return false;
        case QEvent::Leave:
            if (fGrid->PanelOf(watched) == watched) fGrid->ButMouseLeave(watched);
            return false;
        default:
            return false;
        }
    }

  private:
    TServicesGrid* fGrid;
    QObject* fPressed = nullptr;
};

// ---------------------------------------------------------------------------------------
// The grid
// ---------------------------------------------------------------------------------------

TServicesGrid::TServicesGrid(TServicesFrame* frm, const QColor& FormColor)
    : fFrm(frm), fEvents(std::make_unique<TEvents>(this)) {
    Q_UNUSED(FormColor);
    // Sorting before Build makes panel i show the sorted Services[i], which FrameResize and the
    // tags rely on.
    SortingServices();
    Build();
}

TServicesGrid::~TServicesGrid() {
    // Panels go first, while fFrm is still set. Services is cleared afterwards under the lock
    // shared with the message worker.
    FreePanels();
    fFrm = nullptr;
    {
        std::lock_guard lock(ServicesLock);
        Services.clear();
    }
    if (ServicesGrid == this) ServicesGrid = nullptr;
}

void TServicesGrid::FreePanels() {
    for (auto it = fPanels.rbegin(); it != fPanels.rend(); ++it)
        delete it->data();
    fPanels.clear();
    // These pointed into the panels just deleted.
    ServiceBtn = nullptr;
    TimeIcon = nullptr;
    ServiceName = nullptr;
    TimeLbl = nullptr;
    PenIcon = nullptr;
    PhoneIcon = nullptr;
    ChatIcon = nullptr;
}

std::vector<QWidget*> TServicesGrid::Panels() const {
    std::vector<QWidget*> out;
    for (const auto& p : fPanels)
        if (p) out.push_back(p.data());
    return out;
}

platform::TDateTime TServicesGrid::ServerDate() {
    // A server that cannot tell its date still gets its list: the local date stands in.
    if (auto d = GetServerDate()) return *d;
    return platform::Now();
}

// Two partition passes with swaps, so order within a group can change. For example, A expires in
// 400 days, B starts tomorrow and C has started: pass one moves A to the front (k = 1), and pass
// two swaps C ahead of B, giving A, C, B.
void TServicesGrid::SortingServices(std::vector<service>& services, platform::TDateTime d) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < services.size(); ++i) {
        if (DaysBetween(services[i].expiries, d) > 365) std::swap(services[k++], services[i]);
    }
    for (std::size_t i = k; i < services.size(); ++i) {
        if (!(services[i].starts > d)) std::swap(services[k++], services[i]);
    }
}

void TServicesGrid::SortingServices() {
    if (!LoggedIn) return;
    // The date is fetched before the lock is taken, so ServicesLock is never held while waiting
    // for the server.
    const platform::TDateTime d = ServerDate();
    // The message worker reads and writes the array under this lock.
    std::lock_guard lock(ServicesLock);
    SortingServices(Services, d);
}

TValidity TServicesGrid::ValidityOf(const service& s, platform::TDateTime d) {
    if (DaysBetween(s.expiries, d) > 365) return {};
    if (s.starts > d) return {true, QStringLiteral("Действует с ") + ShortDate(s.starts), 1};
    // Expiry 11 days away gives picture 0, and 10 days or fewer gives picture 2. A service not yet
    // started shows its start date with picture 1, and one more than 365 days away shows nothing.
    const int picture = DaysBetween(s.expiries, d) > 10 ? 0 : 2;
    return {true, QStringLiteral("Действует до ") + ShortDate(s.expiries), picture};
}

void TServicesGrid::AddPanel(int i, const service& s, platform::TDateTime d, int top) {
    QWidget* holder = fFrm != nullptr ? fFrm->Holder() : nullptr;
    // Without a holder no panel is added, so fPanels can be shorter than Services. Rebuild bounds
    // its loop by both sizes for this reason.
    if (holder == nullptr) return;
    const QString n = QString::number(i);
    // Each control gets the index suffix, the tag and identity properties, and the shared filter
    // that makes clicks and hovers work.
    auto mark = [&](QWidget* w, const QString& name) {
        w->setObjectName(name + n);
        MarkService(w, i, s);
        w->installEventFilter(fEvents.get());
    };

    auto* panel = new QFrame(holder);
    mark(panel, QStringLiteral("ServiceBtn"));
    panel->setGeometry(0, top, holder->width(), kPanelHeight);
    SetSkinSection(panel, kSrvButton);

    auto* name = new QLabel(panel);
    mark(name, QStringLiteral("ServiceName"));
    name->setFont(SkinFontPt(11, true));
    // Plain text keeps a service name from being read as rich text.
    name->setTextFormat(Qt::PlainText);
    name->setText(FromCp1251(s.Name));
    SetColor(name, kNameColor);
    name->move(10, 5);
    name->adjustSize();

    const TValidity v = ValidityOf(s, d);
    auto* timeLbl = new QLabel(panel);
    mark(timeLbl, QStringLiteral("TimeLbl"));
    timeLbl->setFont(SkinFontPt(8));
    timeLbl->setTextFormat(Qt::PlainText);
    timeLbl->setText(v.text);
    SetColor(timeLbl, kTimeColor);
    timeLbl->move(30, kIconTop);
    timeLbl->adjustSize();
    timeLbl->setHidden(!v.visible);

    auto* timeIcon = new QLabel(panel);
    mark(timeIcon, QStringLiteral("TimeIcon"));
    timeIcon->setGeometry(10, kIconTop, 16, 16);
    if (v.visible)
        timeIcon->setPixmap(resources::LoadPicture(resources::MainFrmImageList4, v.picture));
    timeIcon->setHidden(!v.visible);

    // Status icons are created hidden at x 0. LayoutIcons places them at the right edge once
    // ShowIcon reveals them.
    auto status = [&](const QString& kind, int picture) {
        auto* icon = new QLabel(panel);
        mark(icon, kind);
        icon->setPixmap(resources::LoadPicture(resources::MainFrmImageList5, picture));
        icon->adjustSize();
        icon->move(0, kIconTop);
        icon->hide();
        return icon;
    };
    PenIcon = status(QStringLiteral("PenIcon"), 2);
    PhoneIcon = status(QStringLiteral("PhoneIcon"), 0);
    ChatIcon = status(QStringLiteral("ChatIcon"), 1);

    ServiceBtn = panel;
    ServiceName = name;
    TimeLbl = timeLbl;
    TimeIcon = timeIcon;
    fPanels.emplace_back(panel);
    panel->show();
}

void TServicesGrid::Build() {
    const platform::TDateTime d = ServerDate();
    // Panels are built from a copy, so index i matches the order Services had at copy time.
    const std::vector<service> services = CopyServices();
    int top = 0;
    for (std::size_t i = 0; i < services.size(); ++i) {
        AddPanel(static_cast<int>(i), services[i], d, top);
        top += kPanelHeight + kPanelGap;
    }
    if (fFrm != nullptr) fFrm->FrameResize();
    // fCurrent is taken from CurrentService only when it is empty, that is on the first build or
    // after Rebuild dropped a vanished service. For example, CurrentService 2 stores the identity
    // of services[2].
    if (!fCurrent) {
        const int i = CurrentService;
        if (InRange(i, services)) {
            const service& c = services[static_cast<std::size_t>(i)];
            fCurrent = TIdentity{c.IDSrvc, c.code};
        }
    }
}

void TServicesGrid::MarkService(QObject* control, int index, const service& s) {
    control->setProperty(kTag, index);
    // Bytes as the server sent them, so that the identity compares exactly.
    control->setProperty(kIDSrvc, QByteArray::fromStdString(s.IDSrvc));
    control->setProperty(kCode, QByteArray::fromStdString(s.code));
}

// When the control carries an identity, that alone decides. A service that has left the list
// yields nothing even if the stale tag is still in range.
std::optional<int> TServicesGrid::ServiceIndexOf(const QObject* control) {
    if (control == nullptr) return std::nullopt;
    if (auto id = IdentityOf(control)) return IndexOf(*id);
    bool ok = false;
    const int tag = control->property(kTag).toInt(&ok);
    std::lock_guard lock(ServicesLock);
    if (!ok || !InRange(tag, Services)) return std::nullopt;
    return tag;
}

std::optional<TServicesGrid::TIdentity> TServicesGrid::IdentityOf(const QObject* control) {
    if (control == nullptr) return std::nullopt;
    const QVariant id = control->property(kIDSrvc);
    // Without IDSrvc there is no identity. A missing code reads as empty bytes.
    if (!id.isValid()) return std::nullopt;
    return TIdentity{id.toByteArray().toStdString(),
                     control->property(kCode).toByteArray().toStdString()};
}

std::optional<int> TServicesGrid::IndexOf(const TIdentity& id) {
    std::lock_guard lock(ServicesLock);
    for (std::size_t i = 0; i < Services.size(); ++i)
        if (Services[i].IDSrvc == id.IDSrvc && Services[i].code == id.code)
            return static_cast<int>(i);
    return std::nullopt;
}

QWidget* TServicesGrid::PanelOf(const TIdentity& id) const {
    for (const auto& p : fPanels)
        if (p && IdentityOf(p.data()) == id) return p.data();
    return nullptr;
}

void TServicesGrid::Rebuild() {
    // Read before anything changes: whether the conversation of the selection is already drawn.
    // The active identity is also read before FreePanels destroys the skins it is read from.
    const bool drawn = PreviousService == CurrentService;
    std::optional<TIdentity> active;
    for (const auto& p : fPanels)
        if (p && SkinSection(p.data()) == kActiveSrvBut.toUpper()) active = IdentityOf(p.data());

    FreePanels();
    SortingServices();
    if (fCurrent) {
        if (auto i = IndexOf(*fCurrent)) {
            // The selection follows its service through the sort. For example, a service selected
            // at 3 that sorts to 0 gives CurrentService 0, and PreviousService 0 if it had been
            // drawn, else -3.
            CurrentService = *i;
            // A conversation not drawn yet for the selection is drawn afresh.
            PreviousService = drawn ? *i : -3;
        } else {
            // The service shown is gone: show the first and let the conversation start afresh.
            fCurrent.reset();
            active.reset();
            CurrentService = 0;
            PreviousService = -3;
        }
    }
    Build();

    const std::vector<service> services = CopyServices();
    // Restores the active look on the panel with the remembered identity. Every other panel whose
    // service holds a draft gets its pen icon back.
    for (std::size_t i = 0; i < services.size() && i < fPanels.size(); ++i) {
        QWidget* panel = fPanels[i].data();
        if (active && IdentityOf(panel) == active) {
            SetSkinSection(panel, kActiveSrvBut);
            SetColor(Child<QLabel>(panel, "ServiceName"), kActiveColor);
            SetColor(Child<QLabel>(panel, "TimeLbl"), kActiveColor);
        } else if (!services[i].UnSent.empty()) {
            ShowIcon(static_cast<int>(i), PenIc, true);
        }
    }
}

void TServicesGrid::LayoutIcons(QWidget* panel) {
    if (panel == nullptr) return;
    auto* chat = Child<QLabel>(panel, "ChatIcon");
    auto* phone = Child<QLabel>(panel, "PhoneIcon");
    auto* pen = Child<QLabel>(panel, "PenIcon");
    const int W = panel->width();
    auto shown = [](const QLabel* l) { return l != nullptr && !l->isHidden(); };
    auto place = [&](QLabel* l, int places) {
        // Icons line up from the right: chat, then phone, then pen. With width 283 and 16-pixel
        // icons, all three shown put chat at 261, phone at 245 and pen at 229; pen alone sits at
        // 261.
        l->move(W - 1 - places * l->width() - kIconMargin, kIconTop);
    };
    const bool chatOn = shown(chat);
    const bool phoneOn = shown(phone);
    if (chatOn) place(chat, 1);
    if (phoneOn) place(phone, chatOn ? 2 : 1);
    if (shown(pen)) place(pen, 1 + (chatOn ? 1 : 0) + (phoneOn ? 1 : 0));
}

void TServicesGrid::ShowIcon(int ServiceNumber, TypeIcon Icon, bool Action) {
    std::optional<TIdentity> id;
    {
        std::lock_guard lock(ServicesLock);
        if (!InRange(ServiceNumber, Services)) return;
        const service& s = Services[static_cast<std::size_t>(ServiceNumber)];
        // Only the identity is taken under the lock. The panel is then found by identity, so
        // between a login and its Rebuild the icon lands on the right service's panel or on none.
        id = TIdentity{s.IDSrvc, s.code};
    }
    QWidget* panel = PanelOf(*id);
    if (panel == nullptr) return;
    // Any value other than pen or phone is treated as chat.
    const char* kind = Icon == PenIc ? "PenIcon" : Icon == PhoneIc ? "PhoneIcon" : "ChatIcon";
    if (auto* icon = Child<QLabel>(panel, kind)) icon->setHidden(!Action);
    LayoutIcons(panel);
}

void TServicesGrid::ButOnClick(QObject* Sender) {
    if (Sender == nullptr) return;
    if (auto id = IdentityOf(Sender)) {
        // The panel's own service, wherever Services holds it now.
        if (auto i = IndexOf(*id)) SelectIndex(*i);
        return;
    }
    bool ok = false;
    const int tag = Sender->property(kTag).toInt(&ok);
    if (ok) ButOnClick(tag);
}

void TServicesGrid::ButOnClick(int index) {
    SelectIndex(index);
}

void TServicesGrid::SelectIndex(int idx) {
    std::optional<TIdentity> selected;
    std::optional<int> leftIndex;
    {
        std::lock_guard lock(ServicesLock);
        if (!InRange(idx, Services)) return;
        const service& s = Services[static_cast<std::size_t>(idx)];
        selected = TIdentity{s.IDSrvc, s.code};
    }
    // The service left, found by what it is: a login may have moved it since it was selected.
    const std::optional<TIdentity> left = fCurrent;
    if (left) leftIndex = IndexOf(*left);
    // The left service is looked up again by identity. If a login moved it from 2 to 5 while
    // CurrentService still said 2, PreviousService becomes 5. Without a known left service it
    // falls back to CurrentService.
    if (CurrentService >= 0) PreviousService = leftIndex.value_or(CurrentService.load());
    CurrentService = idx;
    fCurrent = selected;

    if (Hooks.CallBtnView && Hooks.SetCallBtnView) Hooks.SetCallBtnView(Hooks.CallBtnView());

    // Clicking the already selected service keeps the editor as it is. Otherwise the editor's text
    // becomes the left service's draft (or clears it), and the selected service's draft is loaded.
    if (left != selected) {
        const QString text = Hooks.EditorText ? Hooks.EditorText() : QString();
        auto setDraft = [&](const std::string& draft) {
            std::lock_guard lock(ServicesLock);
            if (!left) return;
            // Every entry with the left identity gets the draft. Nothing happens when no service
            // was selected before.
            for (service& s : Services)
                if (s.IDSrvc == left->IDSrvc && s.code == left->code) s.UnSent = draft;
        };
        if (!text.isEmpty() && text != kPlaceholder) {
            // Drafts keep the editor's text exactly, also what no protocol text can carry.
            setDraft(text.toStdString());
            if (Hooks.SetEditorText) Hooks.SetEditorText(QString());
            if (leftIndex) ShowIcon(*leftIndex, PenIc, true);
            if (Hooks.EnterREExit) Hooks.EnterREExit();
        } else {
            setDraft(std::string());
        }
        std::string draft;
        {
            std::lock_guard lock(ServicesLock);
            if (InRange(idx, Services)) draft = Services[static_cast<std::size_t>(idx)].UnSent;
        }
        if (!draft.empty()) {
            if (Hooks.SetEditorText) Hooks.SetEditorText(QString::fromStdString(draft));
            if (Hooks.SetEditorTextColor) Hooks.SetEditorTextColor();
        }
    }

    if (CurrentService >= 0) {
        if (Hooks.ShowServiceDialog) Hooks.ShowServiceDialog();
        if (Hooks.DialogREScrollToEnd) Hooks.DialogREScrollToEnd();
        std::lock_guard lock(ServicesLock);
        // Once the conversation is drawn, all its messages count as read and the unseen flag is
        // cleared, under the lock.
        if (InRange(idx, Services)) {
            service& s = Services[static_cast<std::size_t>(idx)];
            for (TMess& m : s.mess)
                m.UnRead = false;
            s.UnSeenMess = false;
        }
    }

    if (Hooks.ServiceColumnButtonsNormal) Hooks.ServiceColumnButtonsNormal();

    // Every other panel goes back to the normal section and colours, which also clears any hover
    // look. The selected panel hides its status icons.
    for (const auto& p : fPanels) {
        QWidget* panel = p.data();
        if (panel == nullptr) continue;
        if (selected && IdentityOf(panel) == selected) {
            SetSkinSection(panel, kActiveSrvBut);
            for (const char* kind : {"ChatIcon", "PenIcon", "PhoneIcon"})
                if (auto* icon = Child<QLabel>(panel, kind)) icon->hide();
            SetColor(Child<QLabel>(panel, "ServiceName"), kActiveColor);
            SetColor(Child<QLabel>(panel, "TimeLbl"), kActiveColor);
        } else {
            SetSkinSection(panel, kSrvButton);
            SetColor(Child<QLabel>(panel, "ServiceName"), kNameColor);
            SetColor(Child<QLabel>(panel, "TimeLbl"), kTimeColor);
        }
    }

    if (Hooks.DialogRESetFocus) Hooks.DialogRESetFocus();
}

QWidget* TServicesGrid::PanelOf(const QObject* control) const {
    // Walks up the parent chain, so a label resolves to its panel and a panel to itself. Controls
    // outside the panels give null.
    for (const QObject* o = control; o != nullptr; o = o->parent())
        for (const auto& p : fPanels)
            if (p && p.data() == o) return p.data();
    return nullptr;
}

void TServicesGrid::ButMouseEnter(QObject* Sender) {
    QWidget* panel = PanelOf(Sender);
    // The active panel keeps its look while hovered. Other panels switch between the normal and
    // mouse-on sections.
    if (panel == nullptr || SkinSection(panel) == kActiveSrvBut.toUpper()) return;
    SetSkinSection(panel, kMouseonSrvBut);
}

void TServicesGrid::ButMouseLeave(QObject* Sender) {
    QWidget* panel = PanelOf(Sender);
    if (panel == nullptr || SkinSection(panel) == kActiveSrvBut.toUpper()) return;
    SetSkinSection(panel, kSrvButton);
}

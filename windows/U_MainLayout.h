#pragma once
// The main window's layout rules and its menu bar. The columns and the panels of the content
// column sit on three splitters; the stored positions are applied once, when the panels first
// have their real sizes, and later resizes keep the services column's width, the support
// card's height in pixels and the editor's height, within the limits below. A drag of a
// splitter stores its new position in the globals that the exit writes to Oskel.ini.
#include <QObject>

class TMainFrm;
class QSplitter;

// The limits of the layout.
inline constexpr int kMinMainWidth = 800;
inline constexpr int kMinMainHeight = 600;
inline constexpr int kMinServicesWidth = 300;
inline constexpr int kMinContentWidth = 385;
inline constexpr int kMinSpecialistsHeight = 145;
// The support card's height and the places of the two strips under it.
inline constexpr int kSupportCardHeight = 120;
inline constexpr int kSpecialistTop = kSupportCardHeight + 5;

class TMainLayout : public QObject {
    Q_OBJECT
  public:
    explicit TMainLayout(TMainFrm& frm);

    // The window's resize: the services column is at most half the window wide.
    void FormResize();
    // The conversation part: the editor keeps Splitter3Pos while the conversation stays
    // between half the part's height and that height less the send button and 15 pixels.
    void sDialogsResize();
    void sSplitter1Moved();
    void sSplitter2Moved();
    void sSplitter3Moved();
    // The support card, the remote-access strip and the specialists strip one under the
    // other; a short panel cuts the strips off at its bottom, never the card.
    void sSpecsResize();
    // The separators and the editor with its send button follow the grid's columns: the
    // editor lies under the text column, beside the grid's scroll bar when it shows.
    void DialogColumnsResize();
    void sBottomContentResize();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void ApplyStoredOnce();
    TMainFrm& fFrm;
    QWidget* fEditorLabel = nullptr;
    bool fServicesApplied = false;
    bool fSpecialistsApplied = false;
    bool fAdjusting = false;
};

// The menu bar "Меню": "Дополнительные настройки...", "Завершить сеанс", "Закрыть программу".
void BuildMainMenu(TMainFrm& frm);

class QMenu;
class QAction;
struct service;
// A menu item for the service at index, carrying what it is, so that the action finds it
// even when the list has changed while the menu was open.
QAction* AddServiceMenuItem(QMenu& menu, int index, const service& sv);

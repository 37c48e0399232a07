/*
 * Picture buttons swap image-list pictures on enter, leave, press and release, asking the subclass
 * each time for the pictures of the current state. An empty answer leaves the picture as it is. A
 * left press arms a click, and OnClick fires only when the left release lands inside the widget.
 * Subclasses differ only in how they map an externally read state to pictures.
 */
#include "ImageButtons.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPointer>

namespace {

// The states are compared without sign, so the offline (-2) and connecting (-1) views fall
// outside every range.
int ReadState(const TStateGuard& state) {
    return state ? state() : 0;
}

bool InRange(int state, unsigned last) {
    // Casting -1 or -2 to unsigned gives a value near the unsigned maximum, e.g. -2 becomes
    // 4294967294, which is above any last.
    return static_cast<unsigned>(state) <= last;
}

} // namespace

TExImageBase::TExImageBase(QWidget* parent) : QLabel(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAlignment(Qt::AlignCenter);
}

void TExImageBase::ShowPicture(int index) {
    fPicture = index;
    const QPixmap picture = fImages.Get(index);
    setPixmap(picture);
    // The index is stored even when the list has no picture there; resizing happens only for a
    // non-null picture.
    if (fAutoSize && !picture.isNull()) resize(picture.size());
}

void TExImageBase::ShowIf(int TPictures::*which) {
    const std::optional<TPictures> pictures = Pictures();
    // A negative index, such as the Pressed -1 of TExImage, leaves the current picture untouched.
    if (pictures && (*pictures).*which >= 0) ShowPicture((*pictures).*which);
}

void TExImageBase::enterEvent(QEnterEvent* event) {
    QLabel::enterEvent(event);
    ShowIf(&TPictures::Hover);
}

void TExImageBase::leaveEvent(QEvent* event) {
    QLabel::leaveEvent(event);
    ShowIf(&TPictures::Normal);
}

void TExImageBase::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() == Qt::LeftButton) {
        fClicked = true;
        ShowIf(&TPictures::Pressed);
    }
    if (OnMouseDown) OnMouseDown(event->button(), event->position().toPoint());
}

void TExImageBase::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    const Qt::MouseButton button = event->button();
    const QPoint pos = event->position().toPoint();
    // OnClick may destroy this widget, so button and position are read beforehand and the QPointer
    // tells whether to go on.
    QPointer<TExImageBase> alive(this);
    if (button == Qt::LeftButton) {
        const bool click = fClicked && rect().contains(pos);
        fClicked = false;
        // The click goes first, so the picture that follows shows the state it led to.
        if (click && OnClick) OnClick();
        if (!alive) return;
        // Where the owner handles pressing, it handles the release picture too.
        const std::optional<TPictures> pictures = Pictures();
        if (pictures && pictures->Pressed >= 0) ShowPicture(pictures->Hover);
    }
    if (OnMouseUp) OnMouseUp(button, pos);
}

TCallStateImageBtn::TCallStateImageBtn(TStateGuard callState, unsigned lastState,
                                       TPictures pictures, QWidget* parent)
    : TExImageBase(parent), fCallState(std::move(callState)), fLastState(lastState),
      fPictures(pictures) {}

std::optional<TExImageBase::TPictures> TCallStateImageBtn::Pictures() const {
    if (!InRange(ReadState(fCallState), fLastState)) return std::nullopt;
    return fPictures;
}

TExImageCallBtn::TExImageCallBtn(TStateGuard callBtnView, std::function<bool()> selectedIsCalling,
                                 QWidget* parent)
    : TExImageBase(parent), fCallBtnView(std::move(callBtnView)),
      fSelectedIsCalling(std::move(selectedIsCalling)) {}

std::optional<TExImageBase::TPictures> TExImageCallBtn::Pictures() const {
    const int view = ReadState(fCallBtnView);
    if (!InRange(view, 4)) return std::nullopt;
    // Idle view 0 always has pictures. Views 1..4 have them only when the selection check is bound
    // and returns true, e.g. view 2 with another service selected gives nothing.
    if (view == 0) return TPictures{4, 5, 6};
    if (fSelectedIsCalling && fSelectedIsCalling()) return TPictures{1, 2, 3};
    return std::nullopt;
}

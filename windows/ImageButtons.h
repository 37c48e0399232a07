#pragma once
// Buttons drawn as pictures that change under the mouse: a normal, a hover and a pressed
// picture from the owning window's image list. Only the left button presses. Each kind keeps
// its pictures still while the state it watches says the button is out of use; that state
// belongs to other windows, so it is handed in as a function.
#include "ImageList.h"

#include <QLabel>
#include <functional>
#include <optional>

class TExImageBase : public QLabel {
    Q_OBJECT
  public:
    using TMouseHandler = std::function<void(Qt::MouseButton button, QPoint pos)>;

    explicit TExImageBase(QWidget* parent = nullptr);

    void SetImages(const TImageList& images) { fImages = images; }
    const TImageList& Images() const { return fImages; }
    // Copies picture index of the image list into the control; sized to it when AutoSize.
    void ShowPicture(int index);
    int Picture() const { return fPicture; }
    void SetAutoSize(bool value) { fAutoSize = value; }

    // Bound by the window that owns the button; a click is a left press and release inside.
    std::function<void()> OnClick;
    TMouseHandler OnMouseDown;
    TMouseHandler OnMouseUp;

  protected:
    struct TPictures {
        int Normal = -1;
        int Hover = -1;
        int Pressed = -1; // -1: pressing and releasing are left to the owner's handlers
    };
    // The pictures for the present state, or nothing while the guard holds them still.
    virtual std::optional<TPictures> Pictures() const = 0;

    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    void ShowIf(int TPictures::*which);

    TImageList fImages;
    int fPicture = -1;
    bool fAutoSize = true;
    bool fClicked = false;
};

// The guards read a view state such as a call frame's CallState (-2 offline, -1 connecting,
// 0 idle, 1..4 in and after a call); an unbound guard reads 0.
using TStateGuard = std::function<int()>;

// A button whose pictures follow while a call frame's state lies in 0..lastState.
class TCallStateImageBtn : public TExImageBase {
    Q_OBJECT
  public:
    TCallStateImageBtn(TStateGuard callState, unsigned lastState, TPictures pictures,
                       QWidget* parent);

  protected:
    std::optional<TPictures> Pictures() const override;

  private:
    TStateGuard fCallState;
    unsigned fLastState;
    TPictures fPictures;
};

// Send button of the message editor: pictures 1/2/3 while the call frame's state is 0..4.
class TExImageMessBtn : public TCallStateImageBtn {
    Q_OBJECT
  public:
    explicit TExImageMessBtn(TStateGuard callState, QWidget* parent = nullptr)
        : TCallStateImageBtn(std::move(callState), 4, {1, 2, 3}, parent) {}
};

// Call-state button of the floating window: hover 5 and normal 4 while its call frame's
// state is 0..3; pressing and releasing are the call frame's own handlers.
class TExImage : public TCallStateImageBtn {
    Q_OBJECT
  public:
    explicit TExImage(TStateGuard callState, QWidget* parent = nullptr)
        : TCallStateImageBtn(std::move(callState), 3, {4, 5, -1}, parent) {}
};

// Call button of the support card: idle 4/5/6, in a call 1/2/3. Views 1..4 change the picture
// only while the selected service is the one being called.
class TExImageCallBtn : public TExImageBase {
    Q_OBJECT
  public:
    TExImageCallBtn(TStateGuard callBtnView, std::function<bool()> selectedIsCalling,
                    QWidget* parent = nullptr);

  protected:
    std::optional<TPictures> Pictures() const override;

  private:
    TStateGuard fCallBtnView;
    std::function<bool()> fSelectedIsCalling;
};

// Buttons of the login and incoming-call windows: 0/1/2 at all times.
class TUnguardedImageBtn : public TExImageBase {
    Q_OBJECT
  public:
    using TExImageBase::TExImageBase;

  protected:
    std::optional<TPictures> Pictures() const override { return TPictures{0, 1, 2}; }
};

class TExImageLoginBtn : public TUnguardedImageBtn {
    Q_OBJECT
  public:
    using TUnguardedImageBtn::TUnguardedImageBtn;
};

class TAcceptCallBtn : public TUnguardedImageBtn {
    Q_OBJECT
  public:
    using TUnguardedImageBtn::TUnguardedImageBtn;
};

class TRefuseCallBtn : public TUnguardedImageBtn {
    Q_OBJECT
  public:
    using TUnguardedImageBtn::TUnguardedImageBtn;
};

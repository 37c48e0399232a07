#pragma once
// The row of filter boxes above the conversation.
#include <QCheckBox>
#include <QFrame>
#include <memory>

namespace Ui {
class TFiltersFrame;
}

class TFiltersFrame : public QFrame {
    Q_OBJECT
  public:
    explicit TFiltersFrame(QWidget* parent = nullptr);
    ~TFiltersFrame() override;

    QCheckBox* CheckBox1 = nullptr; // "Звонки"
    QCheckBox* CheckBox2 = nullptr; // "Переписка"
    QCheckBox* CheckBox3 = nullptr; // "Сеансы УД"
    QCheckBox* CheckBox4 = nullptr; // "Передача файлов"

    // Keeps the first three boxes at the right edge; the fourth stays where it is.
    void FrameResize();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    std::unique_ptr<Ui::TFiltersFrame> ui;
};

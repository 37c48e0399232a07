/*
 * Builds the pop-up as a fixed 244 by 138 borderless window kept on top, filled edge to edge by
 * one read-only text field styled from the skin's POPUPWINDOW section.
 */
#include "U_SmsPopUpFrm.h"

#include "windows/Skin.h"

#include <QTextEdit>
#include <QVBoxLayout>

TSmsPopUpFrm* SmsPopUpFrm = nullptr;

TSmsPopUpFrm::TSmsPopUpFrm(QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("SmsPopUpFrm"));
    setFixedSize(244, 138);
    auto* text = new QTextEdit(this);
    text->setReadOnly(true);
    text->setFont(SkinFont(12));
    text->setStyleSheet(QStringLiteral("background: #C7D8E2;"));
    SetSkinSection(text, QStringLiteral("POPUPWINDOW"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(text);
}

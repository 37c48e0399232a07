#include "U_LMFrm.h"

TLMFrm* LMFrm = nullptr;

TLMFrm::TLMFrm(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("LMFrm"));
}

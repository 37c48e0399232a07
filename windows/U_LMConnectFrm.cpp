#include "U_LMConnectFrm.h"

TLMConnectionFrm* LMConnectionFrm = nullptr;

TLMConnectionFrm::TLMConnectionFrm(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("LMConnectionFrm"));
}

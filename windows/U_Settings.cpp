#include "U_Settings.h"

TSettingsFrm* SettingsFrm = nullptr;

TSettingsFrm::TSettingsFrm(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("SettingsFrm"));
}

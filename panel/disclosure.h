// The trading-risk disclosure: acknowledged once before the first Draw, and shown on request from
// the Help menu.
#pragma once

#include <QString>

class QWidget;

namespace qv::panel {

class Settings;

class TradingRiskDisclosure {
 public:
  static constexpr const char* title = "Trading Risk Disclosure";
  static constexpr const char* versionKey = "acknowledgedTradingRiskDisclosureVersion";
  static QString text();
  // True when a positive acknowledged version is stored; otherwise asks once ("I understand" or
  // "Cancel") and stores 1 on acceptance.
  static bool allowDraw(Settings& settings, QWidget* parent = nullptr);
  static void showDisclosure(QWidget* parent = nullptr);
};

}  // namespace qv::panel

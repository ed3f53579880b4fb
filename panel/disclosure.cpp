/*
 * Shows the trading-risk disclosure text in application-modal message boxes. One box gates
 * drawing: it must be accepted once, and the acceptance is recorded in settings under versionKey.
 * The other box only shows the text, with a single Done button, and records nothing.
 */
#include "panel/disclosure.h"

#include <QMessageBox>
#include <QPushButton>

#include "panel/platform/settings.h"

namespace qv::panel {

QString TradingRiskDisclosure::text() {
  return QString::fromUtf8(
      "Quorvane marks price references from the TradingView data available when you click Draw. "
      "The drawings stay on your chart until you refresh or clear them. Data may be delayed or "
      "incomplete, and calculated levels may be inaccurate.\n\n"
      "A support level, resistance area, or retest label describes past price action. Price can "
      "trade through any marked level. Quorvane provides chart information for your own analysis "
      "and makes no recommendation to buy, sell, or hold a security.\n\n"
      "Day trading can cause substantial losses in minutes. Verify current prices and levels "
      "independently. You are responsible for your trading decisions.");
}

bool TradingRiskDisclosure::allowDraw(Settings& settings, QWidget* parent) {
  // Any positive stored version skips the dialog. Zero or a negative value asks again.
  if (settings.integerValue(versionKey) > 0) return true;
  QMessageBox box(QMessageBox::Information, "Quorvane", "Before you use Quorvane", QMessageBox::NoButton,
                  parent);
  // Application-modal, so no other window takes input until the user answers.
  box.setWindowModality(Qt::ApplicationModal);
  box.setInformativeText(text());
  QPushButton* accept = box.addButton("I understand", QMessageBox::AcceptRole);
  QPushButton* cancel = box.addButton("Cancel", QMessageBox::RejectRole);
  // Return accepts and Escape cancels.
  box.setDefaultButton(accept);
  box.setEscapeButton(cancel);
  box.exec();
  // Any answer but the accept button returns false without storing anything, so the next Draw asks
  // again.
  if (box.clickedButton() != accept) return false;
  // Stores version 1, which the check above then treats as acknowledged on every later Draw.
  settings.setValue(versionKey, 1);
  return true;
}

void TradingRiskDisclosure::showDisclosure(QWidget* parent) {
  QMessageBox box(QMessageBox::Information, "Quorvane", title, QMessageBox::NoButton, parent);
  box.setWindowModality(Qt::ApplicationModal);
  box.setInformativeText(text());
  box.addButton("Done", QMessageBox::AcceptRole);
  box.exec();
}

}  // namespace qv::panel

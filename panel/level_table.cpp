/*
 * Feeds the panel's level list to a Qt table view. The model reads LevelPanel's `levels` vector on
 * every call and keeps no copy: column 0 is the line sample, column 1 the formatted price and
 * column 2 the label. The delegate paints each sample from the same row. After the panel changes
 * `levels`, reload must be called so views query the rows again.
 */
#include "panel/level_table.h"

#include <QPainter>

#include "panel/controls.h"
#include "panel/level_panel.h"
#include "panel/ui_text.h"

namespace qv::panel {

LevelTableModel::LevelTableModel(LevelPanel* panel) : QAbstractTableModel(panel), panel_(panel) {}

int LevelTableModel::rowCount(const QModelIndex& parent) const {
  // Only the invisible root has rows; any valid parent gets 0, which keeps the table flat.
  return parent.isValid() ? 0 : static_cast<int>(panel_->levels.size());
}

int LevelTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

QVariant LevelTableModel::data(const QModelIndex& index, int role) const {
  // The row is checked against the live vector because it may have shrunk before reload was
  // called.
  if (!index.isValid() || index.row() < 0 ||
      index.row() >= static_cast<int>(panel_->levels.size())) {
    return {};
  }
  const LevelItem& item = panel_->levels[static_cast<size_t>(index.row())];
  switch (index.column()) {
    case 0:
      if (role == Qt::AccessibleTextRole) {
        // Any linestyle other than 0 or 1 reads as dashed, so both 2 and 7 give "dashed".
        const char* style = item.linestyle == 0 ? "solid" : item.linestyle == 1 ? "dotted" : "dashed";
        return QString("Line sample, ") + style;
      }
      // Column 0 has no display text; its content is painted by LineSampleDelegate.
      return {};
    case 1: {
      const QString text = QString::fromStdString(panel_->money(item.price));
      if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return text;
      if (role == Qt::FontRole) return monospacedDigitsFont(12, QFont::Medium);
      return {};
    }
    case 2: {
      const QString text = QString::fromStdString(item.label);
      // The label is also the tooltip, so a label cut off by its column can still be read whole.
      if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole || role == Qt::ToolTipRole) {
        return text;
      }
      if (role == Qt::FontRole) return font(11);
      return {};
    }
  }
  return {};
}

QVariant LevelTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case 1:
      return QString("Price");
    case 2:
      return QString("Reference");
    default:
      return QString();
  }
}

void LevelTableModel::reload() {
  // Nothing needs to happen between the two calls, since the data already lives in the panel. The
  // reset only makes views drop their cached rows and selection and ask again.
  beginResetModel();
  endResetModel();
}

LineSampleDelegate::LineSampleDelegate(LevelPanel* panel, QObject* parent)
    : QStyledItemDelegate(parent), panel_(panel) {}

void LineSampleDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
  // The base class draws the background and selection first, so the sample is painted on top of
  // them.
  QStyledItemDelegate::paint(painter, option, index);
  if (index.row() < 0 || index.row() >= static_cast<int>(panel_->levels.size())) return;
  const LevelItem& item = panel_->levels[static_cast<size_t>(index.row())];
  // An 18-high band centred vertically in the cell; a 30-high cell puts it 6 below the top. It is
  // 4 narrower than the cell.
  const QRectF sample(option.rect.left(), option.rect.top() + (option.rect.height() - 18) / 2.0,
                      option.rect.width() - 4, 18);
  // Saving and restoring keeps any pen or brush set while drawing the sample from carrying into
  // later cells.
  painter->save();
  paint_line_sample(*painter, sample, {panel_->color(item.color)}, item.linestyle);
  painter->restore();
}

}  // namespace qv::panel

// The level list's table model (one row per LevelItem: line sample, price, label) and the cell
// painter of the line-sample column.
#pragma once

#include <QAbstractTableModel>
#include <QStyledItemDelegate>

namespace qv::panel {

class LevelPanel;

class LevelTableModel : public QAbstractTableModel {
 public:
  explicit LevelTableModel(LevelPanel* panel);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  // The table reloads its data from the panel's `levels` (every selection is removed).
  void reload();

 private:
  LevelPanel* panel_;
};

// Paints the "color" column: a line sample at x 0, y 6, column width minus 4, height 18.
class LineSampleDelegate : public QStyledItemDelegate {
 public:
  explicit LineSampleDelegate(LevelPanel* panel, QObject* parent = nullptr);
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;

 private:
  LevelPanel* panel_;
};

}  // namespace qv::panel

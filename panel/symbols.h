// The small symbol images of the panel, painted in code in place of the platform's system symbols.
// Each is named by the system symbol it stands for; the accessible description is set where the
// image is used.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace qv::panel {

// "line.3.horizontal.decrease", "gearshape", "info.circle", "chevron.right", "chevron.down",
// "xmark.circle"; any other name gives an empty icon.
QIcon symbol_icon(const QString& name, const QColor& color, int size = 16);

}  // namespace qv::panel

// The screens the panel window can be placed on, in bottom-left screen coordinates (y up), with
// their visible areas and stable identities. Window placement per screen and mini mode read them
// through this interface so tests can supply one or two fake screens.
#pragma once

#include <QRectF>
#include <QString>
#include <vector>

namespace qv::panel {

struct ScreenInfo {
  QRectF frame;    // whole screen, bottom-left coordinates
  QRectF visible;  // area not covered by bars and docks
  QString id;      // stable identity used in per-screen position keys
};

class Screens {
 public:
  virtual ~Screens() = default;
  virtual std::vector<ScreenInfo> screens() const = 0;  // the platform's order; first is main
};

}  // namespace qv::panel

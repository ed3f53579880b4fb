// The client a Draw works through: the chart call shape plus the attributes a pane-bound client
// may have (pane information, state-file paths, the inactive-pane switch, the binding's release).
// A Draw treats a missing attribute as its rules say (no ownership path: no owned-drawings file; no
// pane information: a scope without its pane part), so clients without a binding work as well.
#pragma once

#include "worker/core/chart_client.h"
#include "worker/core/value.h"
#include "worker/startup/pane_client.h"

namespace qv {

class DrawPane {
 public:
  virtual ~DrawPane();
  virtual ChartClient& chart() = 0;
  // Ownership path, details path and research mode (each absent when the client has none).
  virtual const PaneContext& context() const = 0;
  // The PaneInfo record of the bound pane, or null.
  virtual Value info() const { return Value(); }
  // Whether the client has the inactive-pane switch, and setting it.
  virtual bool has_allow_inactive() const { return false; }
  virtual void set_allow_inactive(bool) {}
  // Whether the client has a binding to release, and releasing it.
  virtual bool can_release() const { return false; }
  virtual void release() {}
};

// A real pane client: every attribute present.
class BoundPane : public DrawPane {
 public:
  explicit BoundPane(PaneClient& pane);
  ChartClient& chart() override { return pane_; }
  const PaneContext& context() const override { return context_; }
  Value info() const override { return pane_.info(); }
  bool has_allow_inactive() const override { return true; }
  void set_allow_inactive(bool allow) override { pane_.set_allow_inactive(allow); }
  bool can_release() const override { return true; }
  void release() override { pane_.release(); }

 private:
  PaneClient& pane_;
  PaneContext context_;
};

// Any chart client used as it is, with the given state files and nothing else.
class PlainPane : public DrawPane {
 public:
  explicit PlainPane(ChartClient& client, PaneContext context = {})
      : client_(client), context_(std::move(context)) {}
  ChartClient& chart() override { return client_; }
  const PaneContext& context() const override { return context_; }

 private:
  ChartClient& client_;
  PaneContext context_;
};

}  // namespace qv

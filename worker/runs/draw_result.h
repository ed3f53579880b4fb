// The result document of a Draw (`DrawResult`): 19 keys in a fixed order, built from the run's
// working values after the drawing stage; `run` later appends the archive identity.
#pragma once

#include "worker/core/value.h"
#include "worker/runs/draw_work.h"

namespace qv {

// The `failed_rallies` entry of every result: the category has no reader in a Draw.
Value disabled_reader();

// The kinds of `enabled` in canonical catalog order.
Value ordered_kinds(const KindSet& enabled);

// The document. `pane_info` is the client's PaneInfo or null. The level, reader and reason records
// are the run's own (not copies), so keys added to a support zone in `levels` also show under
// `support_zones`.
Value draw_result(const DrawWork& work, const Value& pane_info);

}  // namespace qv

/*
 * Runs an action's handlers and reads its properties from the window description.
 */
#include "ui/action.h"

namespace ui {

bool Action::execute() {
  if (on_update) on_update(this);
  // on_update runs first, so it can disable the action before this check.
  if (!enabled_ || !on_execute) return false;
  on_execute(this);
  return true;
}

bool Action::set_property(const Property& p, Loader& loader) {
  if (p.name == "OnExecute") {
    on_execute = loader.notify_event(p);
  } else if (p.name == "OnUpdate") {
    on_update = loader.notify_event(p);
  } else if (p.name == "Enabled") {
    enabled_ = bool_value(p, loader);
  } else {
    return Component::set_property(p, loader);
  }
  return true;
}

}  // namespace ui

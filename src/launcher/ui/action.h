#pragma once

#include <string>
#include <vector>

#include "ui/component.h"

namespace ui {

class Action;

// Holds actions; it has no window and draws nothing.
class ActionList : public Component {
 public:
  explicit ActionList(Component* owner) : Component(owner) {}
  void add(Action* action) { actions_.push_back(action); }
  const std::vector<Action*>& actions() const { return actions_; }

 private:
  std::vector<Action*> actions_;
};

class Action : public Component {
 public:
  explicit Action(Component* owner) : Component(owner) {}

  NotifyEvent on_execute;
  NotifyEvent on_update;

  bool enabled() const { return enabled_; }
  void set_enabled(bool enabled) { enabled_ = enabled; }
  ActionList* action_list() const { return list_; }
  void set_action_list(ActionList* list) { list_ = list; }

  // Updates the action, then runs its handler while it is enabled; true when
  // a handler ran.
  bool execute();

  bool set_property(const Property& p, Loader& loader) override;

 private:
  bool enabled_ = true;
  ActionList* list_ = nullptr;
};

}  // namespace ui

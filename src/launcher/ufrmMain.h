#pragma once

#include <string>

#include "ui/action.h"
#include "ui/form.h"
#include "ui/image.h"
#include "ui/speed_button.h"

// The start window: a picture that drags the window, and three picture
// buttons that start the client, start its demo copy, or leave.
class TfrmMain : public ui::Form {
 public:
  // Published: bound by name from the window description.
  ui::Image* imgTavi = nullptr;
  ui::ActionList* alAction = nullptr;
  ui::Action* actOrbinet = nullptr;
  ui::Action* actDemo = nullptr;
  ui::Action* actClose = nullptr;
  ui::SpeedButton* sbLoadOrbinets = nullptr;
  ui::SpeedButton* sbLoadDemo = nullptr;
  ui::SpeedButton* sbExit = nullptr;

  void actCloseExecute(ui::Component* sender);
  void actDemoExecute(ui::Component* sender);
  void actOrbinetExecute(ui::Component* sender);
  void imgTaviMouseDown(ui::Component* sender, ui::MouseButton button, ui::ShiftState shift, int x, int y);

  explicit TfrmMain(ui::Application& application);

  // The folder of our own executable, ending in '/'.
  std::string GetAppPath() const;
  // Starts Orbinets.exe from the folder `argument` (or the program
  // `argument` when it ends in ".exe"), looked up first against the current
  // directory and then against our own folder; true when it started.
  bool LaunchClient(const std::string& argument);
};

extern TfrmMain* frmMain;

/*
 * Binds the start window's published fields and handlers by name and starts the client program
 * from them. Each launch action calls LaunchClient and runs the close action only when the program
 * started. A press on the picture gives up the pointer and is passed on as a press on a caption,
 * so the window is dragged.
 */
#include "ufrmMain.h"

#include "platform/file_names.h"
#include "platform/own_path.h"
#include "platform/spawn.h"

TfrmMain* frmMain = nullptr;

// This runs before the description is read: create_form constructs the form, and only then does
// add_form call load_description.
TfrmMain::TfrmMain(ui::Application& application) : ui::Form(application, "TfrmMain") {
  publish_field("imgTavi", imgTavi);
  publish_field("alAction", alAction);
  publish_field("actOrbinet", actOrbinet);
  publish_field("actDemo", actDemo);
  publish_field("actClose", actClose);
  publish_field("sbLoadOrbinets", sbLoadOrbinets);
  publish_field("sbLoadDemo", sbLoadDemo);
  publish_field("sbExit", sbExit);
  publish_method("actCloseExecute", &TfrmMain::actCloseExecute);
  publish_method("actDemoExecute", &TfrmMain::actDemoExecute);
  publish_method("actOrbinetExecute", &TfrmMain::actOrbinetExecute);
  publish_method("imgTaviMouseDown", &TfrmMain::imgTaviMouseDown);
}

void TfrmMain::actCloseExecute(ui::Component* sender) { close(); }

void TfrmMain::actDemoExecute(ui::Component* sender) {
  // Closing only after a successful start leaves the launcher open when no program was found or it
  // failed to start; the close still goes through Action::execute, so a disabled close action does
  // nothing.
  if (LaunchClient("OrbinetsDemo")) actClose->execute();
}

void TfrmMain::actOrbinetExecute(ui::Component* sender) {
  if (LaunchClient("Orbinets")) actClose->execute();
}

void TfrmMain::imgTaviMouseDown(ui::Component* sender, ui::MouseButton button, ui::ShiftState shift, int x, int y) {
  // Any button drags: the press is handed on as a press on a caption.
  release_capture();
  send_caption_press();
}

std::string TfrmMain::GetAppPath() const {
  return platform::extract_file_path(platform::own_executable_path());
}

bool TfrmMain::LaunchClient(const std::string& argument) {
  bool result = false;
  std::string path = argument;
  // Example: "OrbinetsDemo" becomes "OrbinetsDemo" plus a delimiter plus "Orbinets.exe", while an
  // argument ending in ".exe" is taken as the program itself.
  if (!platform::same_text(platform::extract_file_ext(path), ".exe")) {
    path = platform::include_trailing_path_delimiter(path) + "Orbinets.exe";
  }
  // First against the current directory, then against our own folder; the
  // prefix goes before absolute paths too.
  if (!platform::file_exists(path)) path = GetAppPath() + path;
  if (platform::file_exists(path)) {
    // The name is expanded to a full one so that the program's own folder can be given as its
    // working directory.
    path = platform::expand_file_name(path);
    const std::string directory = platform::extract_file_path(path);
    result = platform::shell_start(path, directory);
  }
  return result;
}

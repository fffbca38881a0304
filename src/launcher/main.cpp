/*
 * Sets up the application with its title and main form, runs it, and turns an escaping standard
 * exception into exit status 1.
 */
#include <cstdio>
#include <exception>

#include "ufrmMain.h"
#include "ui/application.h"

int main() {
  try {
    ui::Application application;
    application.initialize();
    application.set_title("Velmora");
    application.create_form(frmMain);
    application.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Velmora: %s\n", e.what());
    return 1;
  }
  return 0;
}

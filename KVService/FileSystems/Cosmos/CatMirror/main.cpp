// The catalogue sync program: the service "KVSyncService" ("Korvane Sync Service"), run by systemd
// or from a console; its command line is the service framework's (install, remove, ...).
#include "CatMirrorService.h"

int main(int argc, char** argv) {
  static CCatMirrorService app;
  return app.InitInstance(argc, argv);
}

// The BlobTide service program: the service "KVBlobTide" ("Korvane BlobTide"), run by systemd or
// from a console; its command line is the service framework's (install, remove, ...).
#include "BlobTideService.h"

int main(int argc, char** argv) {
  static CBlobTideService app;
  return app.InitInstance(argc, argv);
}

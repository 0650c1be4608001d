// The PailTide service program: the service "KVPailTide" ("Korvane PailTide"), run by systemd or
// from a console; its command line is the service framework's (install, remove, ...).
#include <curl/curl.h>

#include "PailTideService.h"

int main(int argc, char** argv) {
  // The HTTP library and the TLS library under it are set up here, on the main thread, before any
  // other thread exists, as they ask to be.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  static CPailTideService app;
  return app.InitInstance(argc, argv);
}

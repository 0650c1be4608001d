// The BlobTide service program: the service "KVBlobTide" ("Korvane BlobTide"), run by systemd or
// from a console; its command line is the service framework's (install, remove, ...).
#include <curl/curl.h>

#include "BlobTideService.h"

int main(int argc, char** argv) {
  // The HTTP library and the TLS library under it are set up here, on the main thread, before any
  // other thread exists, as they ask to be; set up on a worker, their per-thread state would
  // outlive it.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  static CBlobTideService app;
  return app.InitInstance(argc, argv);
}

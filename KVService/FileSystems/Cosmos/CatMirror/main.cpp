// The catalogue sync program: the service "KVSyncService" ("Korvane Sync Service"), run by systemd
// or from a console; its command line is the service framework's (install, remove, ...).
#include <openssl/crypto.h>

#include "CatMirrorService.h"

int main(int argc, char** argv) {
  // The TLS library is set up here, on the main thread, before the service object exists: its own
  // clean-up at exit then runs after the service's destructor, which still uses it.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  static CCatMirrorService app;
  return app.InitInstance(argc, argv);
}

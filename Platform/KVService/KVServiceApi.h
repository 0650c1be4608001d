// Export marker of the archive service's core library. Everything is built with hidden
// visibility; the classes and functions the plug-ins use are marked, as the Windows build
// exports them.
#pragma once

#define KVSERVICE_API __attribute__((visibility("default")))

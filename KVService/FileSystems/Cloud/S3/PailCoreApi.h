// Export marker of the S3 core library. Everything is built with hidden visibility; the classes
// the vendor plug-ins derive from are marked, as the Windows build exports them.
#pragma once

#define PAILCORE_API __attribute__((visibility("default")))

// The export marker of the hosted-runtime library.
#pragma once

#define KVCLR_API __attribute__((visibility("default")))

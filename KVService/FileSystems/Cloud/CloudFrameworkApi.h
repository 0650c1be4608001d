// Export marker of the framework's base classes. The framework is linked into each cloud library,
// and that library exports the back-end classes derived from these bases (CS3Bucket from PailCore).
// A caller's code needs the bases' type information as well: it checks dynamic types, casts and
// catches through them, and their type information is emitted only beside their first virtual
// member, inside the library. Hidden, it would leave such a caller unable to link.
#pragma once

#define CLOUDFRAMEWORK_API __attribute__((visibility("default")))

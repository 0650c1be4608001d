// Holds the precompiled header that the test programs share; it has no code of its own.

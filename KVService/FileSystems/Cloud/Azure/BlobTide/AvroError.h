// A chunk that cannot be decoded: its text is what the service reports for the chunk.
#pragma once

#include <stdexcept>

class CAvroError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
